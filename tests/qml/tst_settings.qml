// The settings window (Settings.qml) on a temporary settings folder, driven
// through its controls with mouse and keyboard. Run by qmltestrunner with the
// stand-in Quickshell modules; HOME and XDG_CONFIG_HOME name the temporary
// home, VOXLET_QML_UI the page's folder, VOXLET_QML_PICTURES where its
// picture goes. The test program that starts the runner set up the files:
//   engine "groq\n", mode "clean", language "de", denoise "on", chime "off",
//   history "On", verify " on \n", captions "off", style "Keep it short.";
//   no quality or metrics file; an empty local model pack folder.
// Test functions run in name order and later ones see what earlier ones wrote.
import QtQuick
import QtQuick.Controls
import QtTest
import VoxletTest

TestCase {
    id: test
    name: "Settings"
    when: windowShown

    readonly property var env: Hub.environment
    readonly property string folder: env["XDG_CONFIG_HOME"] + "/voxlet"
    readonly property string pack: env["HOME"] + "/.local/share/voxlet/offline"
    property QtObject page: null
    property Item root: null

    function readFile(path) {
        const r = new XMLHttpRequest();
        r.open("GET", "file://" + path, false);
        r.send();
        return r.responseText;
    }
    function writeFile(path, content) {
        let done = false;
        const w = new XMLHttpRequest();
        w.onreadystatechange = () => { if (w.readyState === XMLHttpRequest.DONE) done = true; };
        w.open("PUT", "file://" + path);
        w.send(content);
        tryVerify(() => done);
    }
    function setting(key) { return readFile(folder + "/" + key); }
    function control(name) {
        const c = findChild(root, name);
        verify(c !== null, "a control " + name);
        return c;
    }
    function writesOf(key) { return Hub.writes.filter(w => w.path === folder + "/" + key); }

    function init() {
        Hub.reset();
        const c = Qt.createComponent("file://" + env["VOXLET_QML_UI"] + "/Settings.qml");
        verify(c.status === Component.Ready, c.errorString());
        page = createTemporaryObject(c, test);
        verify(page !== null);
        tryVerify(() => Hub.windows.length > 0);
        const w = Hub.windows[Hub.windows.length - 1];
        w.requestActivate();
        root = w.contentItem;
        // Every file has been read.
        tryVerify(() => control("style").text === page.files.style.value && page.files.engine.exists);
        waitForRendering(root);
    }

    // Opens the box's list and clicks the entry with `text`.
    function choose(box, text) {
        mouseClick(box);
        tryVerify(() => box.popup.opened, 2000, "the list opens");
        const list = box.popup.contentItem;
        const i = box.choices.findIndex(c => c.text === text);
        verify(i >= 0, text);
        list.positionViewAtIndex(i, ListView.Center);
        let entry = null;
        tryVerify(() => (entry = list.itemAtIndex(i)) !== null);
        waitForRendering(list);
        mouseClick(entry);
    }

    // Waits until the file of `key` holds `content` and the page has taken it.
    function expectSaved(key, content) {
        tryVerify(() => setting(key) === content, 3000, key + " holds " + JSON.stringify(content)
                  + ", has " + JSON.stringify(setting(key)));
        tryVerify(() => page.files[key].value === content.trim());
    }

    function test_a_shows_what_the_files_hold() {
        compare(control("engine").displayText, "Cloud (Groq)");
        compare(control("mode").displayText, "Clean");
        compare(control("language").displayText, "German (de)");
        compare(control("quality").displayText, "Faster");
        compare(control("denoise").checked, true);
        compare(control("chime").checked, false);
        compare(control("history").checked, false, "\"On\" is not on");
        compare(control("metrics").checked, false);
        compare(control("verify").checked, true, "the value is trimmed");
        compare(control("captions").checked, false);
        compare(control("style").text, "Keep it short.");
        verify(control("packHint").visible, "the pack is not installed");
        verify(!control("nofolder").visible);
        verify(!control("englishOnly").visible, "the cloud takes German");
        // Reading wrote nothing; the folder is made private.
        compare(Hub.writes.length, 0);
        compare(JSON.stringify(Hub.started), JSON.stringify([{ command: ["mkdir", "-p", "-m", "700", folder],
                                                              detached: false }]));
        wait(400);  // the switches slide to what the files say
        const image = grabImage(root);
        image.save(env["VOXLET_QML_PICTURES"] + "/settings.png");
    }

    function test_b_each_control_writes_what_the_daemon_reads() {
        choose(control("mode"), "Verbatim, as spoken");
        expectSaved("mode", "verbatim");
        compare(control("mode").displayText, "Verbatim, as spoken");
        choose(control("language"), "English (en)");
        expectSaved("language", "en");
        choose(control("language"), "Tamil and English");
        expectSaved("language", "mix");
        choose(control("quality"), "More precise");
        expectSaved("quality", "precise");

        const flips = [["denoise", "off"], ["chime", "on"], ["history", "on"], ["metrics", "on"],
                       ["verify", "off"], ["captions", "on"]];
        for (const [key, value] of flips) {
            mouseClick(control(key));
            expectSaved(key, value);
            compare(control(key).checked, value === "on", key);
        }
        // And back: chime is on unless "off".
        mouseClick(control("chime"));
        expectSaved("chime", "off");

        const field = control("style");
        mouseClick(field);
        keySequence(StandardKey.SelectAll);
        for (const ch of "Short sentences.")
            keyClick(ch);
        keyClick(Qt.Key_Return);
        expectSaved("style", "Short sentences.");

        // Each change replaced one file, once.
        for (const key of ["mode", "quality", "denoise", "history", "metrics", "verify", "captions", "style"])
            compare(writesOf(key).length, 1, key);
        compare(writesOf("engine").length, 0);
    }

    function test_c_refused_values_are_not_written() {
        const field = control("style");
        const before = setting("style");
        for (const bad of ["x".repeat(221), "two\nlines", "carriage\rreturn"]) {
            field.text = bad;
            mouseClick(field);
            keyClick(Qt.Key_Return);
            wait(100);
            compare(setting("style"), before, JSON.stringify(bad).slice(0, 30));
            verify(control("status").bad, "the refusal is shown");
        }
        compare(writesOf("style").length, 0);
        // 220 characters are fine even when they take more bytes.
        field.text = "é".repeat(220);
        mouseClick(field);
        keyClick(Qt.Key_Return);
        expectSaved("style", "é".repeat(220));

        // The on-device engines are offered only with the model pack.
        const engine = control("engine");
        choose(engine, "On this device (English)");
        wait(150);
        if (engine.popup.opened)
            keyClick(Qt.Key_Escape);
        tryVerify(() => !engine.popup.opened);
        compare(setting("engine"), "groq\n");
        compare(writesOf("engine").length, 0);
        compare(engine.displayText, "Cloud (Groq)");
        // Nor by keyboard, where the list can land on them.
        engine.forceActiveFocus();
        keyClick(Qt.Key_Down);
        keyClick(Qt.Key_Down);
        wait(150);
        compare(setting("engine"), "groq\n");
        compare(writesOf("engine").length, 0);
    }

    function test_d_offline_engines_once_the_pack_is_installed() {
        writeFile(pack + "/tiny.en.bin", "model");
        writeFile(pack + "/venv/bin/python", "#!/bin/sh\n");
        tryVerify(() => !control("packHint").visible, 5000, "the pack is seen");
        choose(control("engine"), "Cloud, then on this device");
        expectSaved("engine", "fallback");
        choose(control("engine"), "On this device (English)");
        expectSaved("engine", "offline");
        // Tamil and English, chosen before, is not for the device.
        compare(setting("language"), "mix");
        verify(control("englishOnly").visible);
        choose(control("language"), "English (en)");
        expectSaved("language", "en");
        verify(!control("englishOnly").visible);
    }

    function test_e_studio_link() {
        mouseClick(control("studio"));
        tryVerify(() => Hub.started.some(s => s.detached
                                         && JSON.stringify(s.command) === JSON.stringify(["voxlet", "studio"])));
    }

    function test_f_a_value_it_does_not_list_is_kept() {
        writeFile(folder + "/mode", "poetic\n");
        // Cues play unless the file says "off".
        writeFile(folder + "/chime", "yes");
        // A fresh window reads it.
        page.destroy();
        const c = Qt.createComponent("file://" + env["VOXLET_QML_UI"] + "/Settings.qml");
        page = createTemporaryObject(c, test);
        tryVerify(() => Hub.windows.length > 0 && findChild(Hub.windows[Hub.windows.length - 1].contentItem, "mode")
                  .displayText === "poetic (kept)");
        tryVerify(() => findChild(Hub.windows[Hub.windows.length - 1].contentItem, "chime").checked);
        wait(200);
        compare(writesOf("mode").length, 0);
        compare(writesOf("chime").length, 0);
        compare(setting("mode"), "poetic\n");
    }
}
