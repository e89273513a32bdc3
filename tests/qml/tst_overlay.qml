// The status pill (shell.qml) fed with overlay lines recorded from the real
// daemon. Run by qmltestrunner with the stand-in Quickshell modules; the
// environment names the page's folder (VOXLET_QML_UI), the recorded lines
// (VOXLET_QML_REPLAY), the folder for the pictures (VOXLET_QML_PICTURES) and
// the overlay socket (VOXLET_HUD_SOCKET).
import QtQuick
import QtTest
import Quickshell.Wayland
import Quickshell
import VoxletTest

TestCase {
    id: test
    name: "Overlay"
    when: windowShown

    readonly property var env: Hub.environment
    property QtObject page: null

    // The recorded lines, in order.
    function recorded() {
        const r = new XMLHttpRequest();
        r.open("GET", "file://" + env["VOXLET_QML_REPLAY"], false);
        r.send();
        return r.responseText.split("\n").filter(l => l !== "");
    }

    function init() {
        Hub.listening = true;
        Hub.wallpaper = "dark";
        const c = Qt.createComponent("file://" + env["VOXLET_QML_UI"] + "/shell.qml");
        verify(c.status === Component.Ready, c.errorString());
        page = createTemporaryObject(c, test);
        verify(page !== null);
        tryVerify(() => Hub.connection !== null, 3000, "the page connects");
    }

    function cleanup() {
        page = null;
    }

    // The window of the pill, or null when none is mapped.
    function pillWindow() {
        const shown = Hub.windows.filter(w => w.visible);
        return shown.length > 0 ? shown[shown.length - 1] : null;
    }

    function named(item, name) {
        return findChild(item, name);
    }

    // What the pill shows now: {shown, title, detail, route, bars}.
    function seen() {
        const w = pillWindow();
        if (w === null)
            return { shown: false };
        const root = w.contentItem;
        const detail = named(root, "detail");
        const route = named(root, "route");
        const meter = named(root, "meter");
        const bars = [];
        if (meter.visible)
            for (let i = 0; i < meter.children.length; i++)
                if (meter.children[i].height !== undefined && meter.children[i].width === 3)
                    bars.push(meter.children[i].height);
        return {
            shown: true,
            title: named(root, "title").text,
            detail: detail.visible ? detail.text : "",
            route: route.visible ? route.children[0].text : "",
            bars: bars,
        };
    }

    function send(line) {
        verify(Hub.send(line + "\n"), "a connection takes the line");
    }

    // Saves pictures of the pill on a light and a dark wallpaper.
    function picture(name) {
        const w = pillWindow();
        verify(w !== null, name + ": a pill to picture");
        wait(150);  // the pill has grown to its text
        for (const paper of ["light", "dark"]) {
            Hub.wallpaper = paper;
            wait(40);
            const pill = named(w.contentItem, "pill");
            const image = grabImage(w.contentItem);
            // The pill stays dark on either wallpaper, so its light text reads
            // on both.
            const inside = image.pixel(pill.x + pill.width - 8, pill.y + pill.height / 2);
            verify(inside.r < 0.25 && inside.g < 0.25 && inside.b < 0.25,
                   name + " on " + paper + ": pill colour " + inside);
            image.save(env["VOXLET_QML_PICTURES"] + "/" + name + "-" + paper + ".png");
        }
    }

    // What the daemon's line should make the pill say.
    function expectedTitle(m) {
        switch (m.stage) {
        case "starting": return "Starting";
        case "listening": return "Listening";
        case "transcribing": return "Transcribing";
        case "local": return "Transcribing on this device";
        case "cleaning": return "Cleaning up";
        case "finishing": return m.target === "Clipboard" ? "Copying" : "Typing";
        case "done": return "Typed";
        case "copied": return "Copied to clipboard";
        case "error": return m.pending ? "Text kept" : "Not delivered";
        case "idle": return m.pending ? "Text waiting" : "";
        }
        return "?";
    }

    function test_every_recorded_stage() {
        const lines = recorded();
        verify(lines.length > 10, "a recording to replay");
        const pictured = {};
        let number = 0;
        let levelsThisSession = 0;
        for (const line of lines) {
            const m = JSON.parse(line);
            if (m.stage === "starting")
                levelsThisSession = 0;
            if (m.stage === "listening" && m.level > 0)
                levelsThisSession++;
            send(line);
            wait(20);
            const s = seen();
            const what = "line " + line;
            const visible = m.stage !== "idle" || m.pending;
            compare(s.shown, visible, what);
            if (!visible)
                continue;
            compare(s.title, expectedTitle(m), what);
            compare(s.route, m.target === "" ? "" : "→ " + m.target, what);
            if (m.engine !== "" && (m.stage === "finishing" || m.stage === "done" || m.stage === "copied")) {
                const name = { "Groq": "Groq", "Offline": "On this device", "Fallback": "Offline fallback" }[m.engine];
                compare(s.detail, m.ms > 0 ? name + " · " + m.ms + " ms" : name, what);
            }
            if (m.pending)
                compare(s.detail, "Run voxlet paste or voxlet copy", what);
            if (m.stage === "listening") {
                compare(s.bars.length, 14, what);
                // The newest bar shows this line's level; bars older than
                // this session's levels are flat.
                if (m.level > 0)
                    compare(s.bars[13], 3 + Math.round(Math.sqrt(m.level) * 19), what);
                for (let i = 0; i < 14 - levelsThisSession; i++)
                    compare(s.bars[i], 3, what + ", bar " + i);
            }
            const key = m.stage + (m.pending ? "-pending" : "") + (m.stage === "listening" && m.level > 0 ? "-level" : "");
            // The meter is pictured once it holds some history.
            const ready = key !== "listening-level" || levelsThisSession >= 10;
            if (!pictured[key] && ready) {
                pictured[key] = true;
                picture(String(++number).padStart(2, "0") + "-" + key);
            }
        }
        // The recording holds every stage the daemon writes.
        for (const key of ["starting", "listening", "listening-level", "transcribing", "local", "cleaning",
                           "finishing", "done", "copied", "error", "error-pending", "idle-pending"])
            verify(pictured[key], "the recording has " + key);
        // Back to idle without pending text, the pill is gone.
        send('{"stage":"idle","level":0.000,"target":"","engine":"","ms":0,"pending":false}');
        tryCompare(test, "pillShown", false);
    }

    readonly property bool pillShown: Hub.windows.some(w => w.visible)

    function test_panel_sits_over_windows_without_taking_focus() {
        send('{"stage":"listening","level":0.000,"target":"Terminal","engine":"","ms":0,"pending":false}');
        tryVerify(() => pillWindow() !== null);
        const w = pillWindow();
        compare(w.layer, WlrLayer.Overlay);
        compare(w.keyboardFocus, WlrKeyboardFocus.None);
        compare(w.exclusionMode, ExclusionMode.Ignore);
        compare(w.exclusiveZone, 0);
        verify(w.mask !== null && w.mask.empty, "an empty input mask: clicks go through");
        verify(w.anchors.bottom && !w.anchors.top && !w.anchors.left && !w.anchors.right, "centred at the bottom");
        compare(w.namespace, "voxlet");
        // The window fits the pill and its shadow.
        const pill = named(w.contentItem, "pill");
        verify(pill.x >= 4 && pill.x + pill.width <= w.width && pill.y + pill.height <= w.height);
    }

    function test_lines_in_pieces_and_stray_input() {
        // A line may arrive in several reads.
        verify(Hub.send('{"stage":"transcri'));
        wait(50);
        compare(pillShown, false);
        verify(Hub.send('bing","level":0.000,"target":"Browser","engine":"","ms":0,"pending":false}\n'
                        + '{"stage":"cleaning","level":0.000,"target":"Browser","engine":"","ms":0,"pending":false}\n'));
        tryVerify(() => pillShown);
        compare(seen().title, "Cleaning up");
        compare(seen().route, "→ Browser");
        // What is not a status line changes nothing.
        for (const stray of ["not json", "[1,2]", "null", '{"level":0.5}', '{"stage":""}', ""]) {
            send(stray);
            wait(20);
            compare(seen().title, "Cleaning up", stray);
        }
        // A stage this page does not know still shows that work goes on.
        send('{"stage":"thinking","level":0.000,"target":"","engine":"","ms":0,"pending":false}');
        tryVerify(() => seen().title === "Working");
    }

    function test_reconnects_when_the_daemon_comes_back() {
        send('{"stage":"listening","level":0.200,"target":"App","engine":"","ms":0,"pending":false}');
        tryVerify(() => pillShown);
        const before = Hub.connects;
        // The daemon stops: the session it showed is over.
        Hub.hangUp();
        tryVerify(() => !pillShown, 1000, "the pill goes with the daemon");
        wait(1200);
        compare(Hub.connects, before, "nothing to connect to");
        verify(Hub.refused > 0, "it kept trying");
        // A new daemon listens on the same path and greets the page.
        Hub.listening = true;
        tryVerify(() => Hub.connection !== null, 5000, "the page reconnects");
        compare(Hub.connects, before + 1);
        send('{"stage":"starting","level":0.000,"target":"","engine":"","ms":0,"pending":false}');
        tryVerify(() => pillShown);
        compare(seen().title, "Starting");
    }
}
