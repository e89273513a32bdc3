// The voxlet status pill, run by `quickshell -p shell.qml` from the daemon.
//
// A small panel on the overlay layer, centred near the bottom of the output,
// that shows what the dictation daemon is doing. The daemon sends one JSON
// line per change over the Unix socket named in VOXLET_HUD_SOCKET:
//   {"stage":"listening","level":0.412,"target":"App","engine":"","ms":0,"pending":false}
// The panel takes no input, reserves no space and never takes keyboard focus:
// it sits over the window the text is going into. It is only mapped while
// there is something to show, so each session's pill opens on the output the
// user is working on.
import QtQuick
import Quickshell
import Quickshell.Io
import Quickshell.Wayland

ShellRoot {
    id: hud

    // The last line from the daemon.
    property string stage: "idle"
    property real level: 0
    property string target: ""
    property string engine: ""
    property int ms: 0
    property bool pending: false

    // Recent microphone levels, oldest first, for the meter.
    readonly property int meterBars: 14
    property var levels: new Array(meterBars).fill(0)

    readonly property bool shown: stage !== "idle" || pending
    readonly property var look: lookOf(stage, target, engine, ms, pending)

    // Takes one line from the daemon; anything that is not a status object
    // is ignored.
    function take(line) {
        let m;
        try {
            m = JSON.parse(line);
        } catch (e) {
            return;
        }
        if (m === null || typeof m !== "object" || typeof m.stage !== "string" || m.stage === "")
            return;
        const lv = Number(m.level);
        level = isFinite(lv) ? Math.max(0, Math.min(1, lv)) : 0;
        target = typeof m.target === "string" ? m.target : "";
        engine = typeof m.engine === "string" ? m.engine : "";
        ms = isFinite(Number(m.ms)) ? Math.max(0, Math.round(Number(m.ms))) : 0;
        pending = m.pending === true;
        if (m.stage === "starting")
            levels = new Array(meterBars).fill(0);
        else if (m.stage === "listening" && level > 0)
            levels = levels.slice(1).concat([level]);
        stage = m.stage;
        link.heard();
    }

    // What the engine label and latency say, e.g. "Groq · 640 ms".
    function engineNote(engine, ms) {
        const names = { "Groq": "Groq", "Offline": "On this device", "Fallback": "Offline fallback" };
        const name = names[engine] || engine;
        if (name === "")
            return "";
        return ms > 0 ? name + " · " + ms + " ms" : name;
    }

    // Title, detail and tone for a line. Tones: live, busy, local, ok, warn.
    function lookOf(stage, target, engine, ms, pending) {
        const kept = "Run voxlet paste or voxlet copy";
        switch (stage) {
        case "starting":
            return { title: "Starting", detail: "", tone: "busy" };
        case "listening":
            return { title: "Listening", detail: "", tone: "live" };
        case "transcribing":
            return { title: "Transcribing", detail: "", tone: "busy" };
        case "local":
            return { title: "Transcribing on this device", detail: "", tone: "local" };
        case "cleaning":
            return { title: "Cleaning up", detail: "", tone: "busy" };
        case "finishing":
            return { title: target === "Clipboard" ? "Copying" : target === "Editor" ? "Delivering" : "Typing",
                     detail: engineNote(engine, ms), tone: "busy" };
        case "done":
            return { title: "Typed", detail: engineNote(engine, ms), tone: "ok" };
        case "copied":
            return { title: "Copied to clipboard", detail: engineNote(engine, ms), tone: "ok" };
        case "error":
            return pending ? { title: "Text kept", detail: kept, tone: "warn" }
                           : { title: "Not delivered", detail: "See the notification", tone: "warn" };
        case "idle":
            return pending ? { title: "Text waiting", detail: kept, tone: "warn" }
                           : { title: "", detail: "", tone: "busy" };
        default:
            return { title: "Working", detail: "", tone: "busy" };
        }
    }

    // The daemon's connection. When it ends (the daemon stopped or dropped
    // this program) the pill goes away and the socket is tried again every
    // second. A daemon greets a new connection with its current line at once;
    // a connection that stays silent is one the daemon will never serve (it
    // waits for this program to exit before it starts a fresh one), so after
    // some seconds without a served connection the program ends and lets the
    // daemon start it anew.
    Socket {
        id: socket
        path: Quickshell.env("VOXLET_HUD_SOCKET") || ""
        connected: path !== ""
        parser: SplitParser {
            onRead: data => hud.take(data)
        }
        onConnectedChanged: {
            link.greeted = false;
            link.silent = 0;
            if (!connected) {
                hud.stage = "idle";
                hud.pending = false;
            }
        }
    }

    QtObject {
        id: link

        // Failed or silent tries in a row before giving up: about ten
        // seconds while nothing listens.
        readonly property int patience: 10
        property int failures: 0
        property int silent: 0
        property bool greeted: false

        function heard() {
            greeted = true;
            failures = 0;
        }
        function failed() {
            if (++failures >= patience)
                Qt.quit();
        }
    }

    Timer {
        id: watchdog
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            if (socket.connected) {
                if (!link.greeted && ++link.silent >= 3) {
                    socket.connected = false;
                    link.failed();
                }
                return;
            }
            link.failed();
            socket.connected = true;
        }
    }

    Loader {
        id: panel
        active: hud.shown
        sourceComponent: pillWindow
    }

    Component {
        id: pillWindow

        WlrLayershell {
            layer: WlrLayer.Overlay
            namespace: "voxlet"
            keyboardFocus: WlrKeyboardFocus.None
            exclusionMode: ExclusionMode.Ignore
            exclusiveZone: 0
            anchors.bottom: true
            margins.bottom: 64
            color: "transparent"
            mask: Region {}
            implicitWidth: pill.width + 2 * pill.x
            implicitHeight: pill.height + 2 * pill.y

            // A soft shadow under the pill, so it stands out on light and
            // dark wallpapers alike.
            Repeater {
                model: [{ grow: 5, drop: 3, tint: "#14000000" }, { grow: 2, drop: 2, tint: "#2e000000" }]
                Rectangle {
                    required property var modelData
                    x: pill.x - modelData.grow
                    y: pill.y - modelData.grow + modelData.drop
                    width: pill.width + 2 * modelData.grow
                    height: pill.height + 2 * modelData.grow
                    radius: height / 2
                    color: modelData.tint
                }
            }

            Rectangle {
                id: pill
                objectName: "pill"
                x: 10
                y: 10
                height: 44
                width: row.implicitWidth + 2 * 18
                radius: height / 2
                color: "#ee171b24"
                border.color: "#40ffffff"
                border.width: 1

                Behavior on width {
                    NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
                }

                Row {
                    id: row
                    anchors.verticalCenter: parent.verticalCenter
                    x: 18
                    spacing: 10

                    Indicator {
                        anchors.verticalCenter: parent.verticalCenter
                        tone: hud.look.tone
                        level: hud.level
                    }

                    Text {
                        objectName: "title"
                        anchors.verticalCenter: parent.verticalCenter
                        text: hud.look.title
                        textFormat: Text.PlainText
                        color: "#ffffff"
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }

                    Row {
                        objectName: "meter"
                        visible: hud.stage === "listening"
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Repeater {
                            model: hud.levels
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 3
                                // Speech sits low on a linear scale; the
                                // square root lets quiet words show.
                                height: 3 + Math.round(Math.sqrt(modelData) * 19)
                                radius: 1.5
                                color: modelData > 0 ? "#ff8a7a" : "#4dffffff"
                            }
                        }
                    }

                    Text {
                        objectName: "detail"
                        visible: text !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: hud.look.detail
                        textFormat: Text.PlainText
                        color: "#c8d0dc"
                        font.pixelSize: 13
                    }

                    Rectangle {
                        objectName: "route"
                        visible: hud.target !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        height: 22
                        width: routeText.implicitWidth + 16
                        radius: 11
                        color: "#2effffff"
                        Text {
                            id: routeText
                            anchors.centerIn: parent
                            text: "→ " + hud.target
                            textFormat: Text.PlainText
                            color: "#e6ebf2"
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
    }

    // The round mark at the start of the pill: a pulsing dot while
    // listening, three running dots while busy, a tick or a bang at the end.
    component Indicator: Item {
        id: mark
        property string tone: "busy"
        property real level: 0
        width: 20
        height: 20

        readonly property color tint: ({ live: "#ff5d4d", busy: "#7aa7ff", local: "#4fd1a5",
                                         ok: "#45d483", warn: "#ffb547" })[tone] || "#7aa7ff"

        Rectangle {
            visible: mark.tone === "live"
            anchors.centerIn: parent
            width: 12 + 8 * mark.level
            height: width
            radius: width / 2
            color: mark.tint
            Behavior on width {
                NumberAnimation { duration: 80 }
            }
        }

        Row {
            visible: mark.tone === "busy" || mark.tone === "local"
            anchors.centerIn: parent
            spacing: 2
            Repeater {
                model: 3
                Rectangle {
                    id: dot
                    required property int index
                    width: 5
                    height: 5
                    radius: 2.5
                    color: mark.tint
                    SequentialAnimation on opacity {
                        running: mark.visible
                        loops: Animation.Infinite
                        PauseAnimation { duration: dot.index * 150 }
                        NumberAnimation { from: 1; to: 0.3; duration: 350 }
                        NumberAnimation { from: 0.3; to: 1; duration: 350 }
                        PauseAnimation { duration: (2 - dot.index) * 150 }
                    }
                }
            }
        }

        Rectangle {
            visible: mark.tone === "ok" || mark.tone === "warn"
            anchors.centerIn: parent
            width: 20
            height: 20
            radius: 10
            color: mark.tint
            Text {
                anchors.centerIn: parent
                text: mark.tone === "ok" ? "✓" : "!"
                color: "#10141c"
                font.pixelSize: 13
                font.bold: true
            }
        }
    }
}
