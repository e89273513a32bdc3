// The voxlet settings window, run by `voxlet settings` (quickshell -p
// Settings.qml).
//
// Each setting is a small file in the settings folder ($XDG_CONFIG_HOME/voxlet,
// or ~/.config/voxlet), read afresh by the daemon at every use. The window
// shows what the files hold and replaces a whole file when a value changes.
// It writes only values the daemon and the Studio accept: the offline engines
// only while the local model pack is installed, the style as one line of at
// most 220 characters. Those rules come from Shared.js, which the build
// writes from the daemon's own tables and installs beside this file.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Quickshell
import Quickshell.Io
import "Shared.js" as Shared

ShellRoot {
    id: settings

    readonly property string home: Quickshell.env("HOME") || ""

    // No folder when XDG_CONFIG_HOME is a relative path, or when neither it
    // nor HOME is set.
    readonly property string folder: {
        const config = Quickshell.env("XDG_CONFIG_HOME") || "";
        if (config !== "")
            return config.startsWith("/") ? config + "/voxlet" : "";
        return home !== "" ? home + "/.config/voxlet" : "";
    }

    // The local model pack: its interpreter and its English model.
    readonly property string pack: home === "" ? "" : home + "/.local/share/voxlet/offline"
    readonly property bool localReady: pack !== "" && packModel.count > 0 && packPython.count > 0

    readonly property var languageNames: ({
        af: "Afrikaans", am: "Amharic", ar: "Arabic", as: "Assamese", az: "Azerbaijani", ba: "Bashkir",
        be: "Belarusian", bg: "Bulgarian", bn: "Bengali", bo: "Tibetan", br: "Breton", bs: "Bosnian",
        ca: "Catalan", cs: "Czech", cy: "Welsh", da: "Danish", de: "German", el: "Greek", en: "English",
        es: "Spanish", et: "Estonian", eu: "Basque", fa: "Persian", fi: "Finnish", fo: "Faroese",
        fr: "French", gl: "Galician", gu: "Gujarati", ha: "Hausa", he: "Hebrew", hi: "Hindi", hr: "Croatian",
        ht: "Haitian Creole", hu: "Hungarian", hy: "Armenian", id: "Indonesian", is: "Icelandic",
        it: "Italian", ja: "Japanese", jw: "Javanese", ka: "Georgian", kk: "Kazakh", km: "Khmer",
        kn: "Kannada", ko: "Korean", la: "Latin", lb: "Luxembourgish", ln: "Lingala", lo: "Lao",
        lt: "Lithuanian", lv: "Latvian", mg: "Malagasy", mi: "Maori", mk: "Macedonian", ml: "Malayalam",
        mn: "Mongolian", mr: "Marathi", ms: "Malay", mt: "Maltese", my: "Burmese", ne: "Nepali", nl: "Dutch",
        nn: "Norwegian Nynorsk", no: "Norwegian", oc: "Occitan", pa: "Punjabi", pl: "Polish", ps: "Pashto",
        pt: "Portuguese", ro: "Romanian", ru: "Russian", sa: "Sanskrit", sd: "Sindhi", si: "Sinhala",
        sk: "Slovak", sl: "Slovenian", sn: "Shona", so: "Somali", sq: "Albanian", sr: "Serbian",
        su: "Sundanese", sv: "Swedish", sw: "Swahili", ta: "Tamil", te: "Telugu", tg: "Tajik", th: "Thai",
        tk: "Turkmen", tl: "Tagalog", tr: "Turkish", tt: "Tatar", uk: "Ukrainian", ur: "Urdu", uz: "Uzbek",
        vi: "Vietnamese", yi: "Yiddish", yo: "Yoruba", zh: "Chinese"
    })
    // The cloud's language codes, in its order.
    readonly property var languageCodes: Shared.kLanguageCodes

    readonly property var engineChoices: [
        { value: "groq", text: "Cloud (Groq)" },
        { value: "fallback", text: "Cloud, then on this device" },
        { value: "offline", text: "On this device (English)" },
    ]
    readonly property var modeChoices: [
        { value: "auto", text: "Automatic" },
        { value: "verbatim", text: "Verbatim, as spoken" },
        { value: "prompt", text: "Prompts for assistants" },
        { value: "clean", text: "Clean" },
        { value: "casual", text: "Casual" },
        { value: "formal", text: "Formal" },
    ]
    readonly property var languageChoices: [
        { value: "auto", text: "Detect automatically" },
        { value: "mix", text: "Tamil and English" },
    ].concat(languageCodes.map(c => ({ value: c, text: languageNames[c] + " (" + c + ")" })))
    readonly property var qualityChoices: [
        { value: "fast", text: "Faster" },
        { value: "precise", text: "More precise" },
    ]

    readonly property int styleLimit: Shared.kMaxStyleChars

    // Whether the daemon would take `value` for `key`: the values of its
    // table (Shared.kSettings; the Studio's rules, with mode, quality and
    // chime limited to what their readers tell apart), the offline engines
    // only with the local model pack.
    function accepts(key, value) {
        if (!Object.prototype.hasOwnProperty.call(Shared.kSettings, key))
            return false;
        const rule = Shared.kSettings[key];
        switch (rule.kind) {
        case "choice": case "onOff":
            return rule.values.indexOf(value) >= 0 && (rule.needsPack.indexOf(value) < 0 || localReady);
        case "language":
            return rule.values.indexOf(value) >= 0 || languageCodes.indexOf(value) >= 0;
        case "style":
            // Characters are code points; a string iterator walks them.
            return Array.from(value).length <= styleLimit && !/[\r\n]/.test(value);
        }
        return false;
    }

    // Replaces the file of `key` with `value`, when the daemon would take it.
    function change(key, value) {
        const file = files[key];
        if (file === undefined || folder === "")
            return false;
        if (!accepts(key, value)) {
            status.show(refusal(key), true);
            return false;
        }
        if (value === file.value && file.exists)
            return true;
        file.setText(value);
        return true;
    }

    function refusal(key) {
        if (key === "style")
            return "The style note must be one line of at most " + styleLimit + " characters.";
        if (key === "engine")
            return "On-device recognition needs the local model pack.";
        return "That value cannot be used for " + key + ".";
    }

    readonly property var files: ({
        engine: engineFile, mode: modeFile, language: languageFile, quality: qualityFile,
        denoise: denoiseFile, chime: chimeFile, history: historyFile, metrics: metricsFile,
        verify: verifyFile, captions: captionsFile, style: styleFile,
    })

    // One setting file: `value` is its content as the daemon reads it
    // (trimmed; empty when missing).
    component SettingFile: FileView {
        id: file
        required property string key
        property string value: ""
        property bool exists: false
        path: settings.folder === "" ? "" : settings.folder + "/" + key
        atomicWrites: true
        printErrors: false
        onLoaded: {
            value = text().trim();
            exists = true;
        }
        onLoadFailed: {
            value = "";
            exists = false;
        }
        onSaved: {
            value = text().trim();
            exists = true;
            status.show("Saved.", false);
        }
        onSaveFailed: status.show("Could not save " + key + ".", true)
    }

    SettingFile { id: engineFile; key: "engine" }
    SettingFile { id: modeFile; key: "mode" }
    SettingFile { id: languageFile; key: "language" }
    SettingFile { id: qualityFile; key: "quality" }
    SettingFile { id: denoiseFile; key: "denoise" }
    SettingFile { id: chimeFile; key: "chime" }
    SettingFile { id: historyFile; key: "history" }
    SettingFile { id: metricsFile; key: "metrics" }
    SettingFile { id: verifyFile; key: "verify" }
    SettingFile { id: captionsFile; key: "captions" }
    SettingFile { id: styleFile; key: "style" }

    FolderListModel {
        id: packModel
        folder: settings.pack === "" ? "" : "file://" + settings.pack
        nameFilters: ["tiny.en.bin"]
        showHidden: true
    }
    FolderListModel {
        id: packPython
        folder: settings.pack === "" ? "" : "file://" + settings.pack + "/venv/bin"
        nameFilters: ["python"]
        showHidden: true
    }

    // A private folder (mode 0700) when it is new, as the daemon makes it.
    Process {
        id: makeFolder
        command: ["mkdir", "-p", "-m", "700", settings.folder]
    }
    Process {
        id: studio
        command: ["voxlet", "studio"]
    }
    Component.onCompleted: if (folder !== "") makeFolder.running = true

    FloatingWindow {
        id: window
        title: "voxlet settings"
        implicitWidth: 560
        implicitHeight: 440
        color: "#f4f5f7"
        onVisibleChanged: if (!visible) Qt.quit()

        // The controls' colours, the same whatever the desktop's theme.
        Item {
            anchors.fill: parent
            palette.window: "#f4f5f7"
            palette.base: "#ffffff"
            palette.text: "#1b1f27"
            palette.windowText: "#1b1f27"
            palette.buttonText: "#1b1f27"
            palette.button: "#ffffff"
            palette.highlight: "#3d6df2"
            palette.highlightedText: "#ffffff"
            palette.mid: "#c9ced8"
            palette.dark: "#8a93a3"

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 22
                spacing: 14

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: "voxlet settings"
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "studio"
                        text: "Open the Studio ↗"
                        flat: true
                        palette.buttonText: "#2f5bd3"
                        onClicked: {
                            studio.startDetached();
                            status.show("Opening the Studio in your browser.", false);
                        }
                    }
                }

                Label {
                    objectName: "nofolder"
                    visible: settings.folder === ""
                    text: "No settings folder: set HOME, or XDG_CONFIG_HOME to an absolute path."
                    color: "#b3261e"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }

                GridLayout {
                    columns: 2
                    columnSpacing: 18
                    rowSpacing: 10
                    enabled: settings.folder !== ""
                    Layout.fillWidth: true

                    Label { text: "Recognition" }
                    Choice {
                        objectName: "engine"
                        key: "engine"
                        choices: settings.engineChoices
                        fallback: "groq"
                        usable: value => value === "groq" || settings.localReady
                    }

                    Item { width: 1; height: 1; visible: !settings.localReady }
                    Label {
                        objectName: "packHint"
                        visible: !settings.localReady
                        text: "On-device recognition needs the local model pack."
                        color: "#5d6675"
                        font.pixelSize: 12
                    }

                    Label { text: "Language" }
                    Choice {
                        objectName: "language"
                        key: "language"
                        choices: settings.languageChoices
                        fallback: "auto"
                    }

                    Item { width: 1; height: 1; visible: englishOnly.visible }
                    Label {
                        id: englishOnly
                        objectName: "englishOnly"
                        readonly property string engine: engineFile.value
                        readonly property string language: languageFile.value
                        visible: (engine === "offline" || engine === "fallback")
                                 && ["", "auto", "en"].indexOf(language) < 0
                        text: "On-device recognition understands English only."
                        color: "#8a5a00"
                        font.pixelSize: 12
                    }

                    Label { text: "Editing" }
                    Choice {
                        objectName: "mode"
                        key: "mode"
                        choices: settings.modeChoices
                        fallback: "auto"
                    }

                    Label { text: "Accuracy" }
                    Choice {
                        objectName: "quality"
                        key: "quality"
                        choices: settings.qualityChoices
                        fallback: "fast"
                    }

                    Label { text: "Style note" }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        TextField {
                            id: styleField
                            objectName: "style"
                            Layout.fillWidth: true
                            placeholderText: "e.g. Short sentences, British spelling"
                            text: styleFile.value
                            // On Enter and when the field loses focus.
                            onEditingFinished: if (text !== styleFile.value) settings.change("style", text)
                        }
                        Label {
                            readonly property int used: Array.from(styleField.text).length
                            text: used + " / " + settings.styleLimit
                            color: used > settings.styleLimit ? "#b3261e" : "#5d6675"
                            font.pixelSize: 11
                        }
                    }
                }

                GridLayout {
                    columns: 2
                    columnSpacing: 18
                    rowSpacing: 2
                    enabled: settings.folder !== ""
                    Layout.fillWidth: true

                    Toggle { objectName: "denoise"; key: "denoise"; text: "Reduce background noise" }
                    Toggle { objectName: "chime"; key: "chime"; text: "Sound cues"; onUnlessOff: true }
                    Toggle { objectName: "verify"; key: "verify"; text: "Check the field before typing" }
                    Toggle { objectName: "captions"; key: "captions"; text: "Live captions in the Studio" }
                    Toggle { objectName: "history"; key: "history"; text: "Keep history with text" }
                    Toggle { objectName: "metrics"; key: "metrics"; text: "Keep timings without text" }
                }

                Item { Layout.fillHeight: true }

                Label {
                    id: status
                    objectName: "status"
                    property bool bad: false
                    function show(message, isBad) {
                        text = message;
                        bad = isBad;
                    }
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: bad ? "#b3261e" : "#2f7d4a"
                }
            }
        }
    }

    // A drop-down for one setting. A value on file that it does not list is
    // shown as it stands and kept until another is chosen.
    component Choice: ComboBox {
        id: box
        required property string key
        required property var choices
        required property string fallback
        property var usable: value => true
        readonly property string value: settings.files[key].value
        readonly property string shownValue: value === "" ? fallback : value

        Layout.fillWidth: true
        model: choices
        textRole: "text"
        valueRole: "value"
        currentIndex: choices.findIndex(c => c.value === shownValue)
        displayText: currentIndex >= 0 ? currentText : shownValue + " (kept)"
        delegate: Component {
            ItemDelegate {
                required property var modelData
                required property int index
                width: box.width
                text: modelData.text
                enabled: box.usable(modelData.value)
                highlighted: box.highlightedIndex === index
            }
        }
        // The box follows the file: a refused choice never shows as taken.
        onActivated: index => {
            settings.change(key, choices[index].value);
            currentIndex = Qt.binding(() => choices.findIndex(c => c.value === shownValue));
        }
    }

    // A switch for an on/off setting. Most read "on" as on and anything
    // else as off; with onUnlessOff only "off" is off.
    component Toggle: Switch {
        required property string key
        property bool onUnlessOff: false
        readonly property string value: settings.files[key].value
        checked: onUnlessOff ? value !== "off" : value === "on"
        Layout.fillWidth: true
        onToggled: {
            settings.change(key, checked ? "on" : "off");
            checked = Qt.binding(() => onUnlessOff ? value !== "off" : value === "on");
        }
    }
}
