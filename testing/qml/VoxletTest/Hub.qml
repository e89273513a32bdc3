// The tests' side of the stand-in Quickshell modules: the daemon's end of the
// overlay socket, the record of files written and programs started, and the
// wallpaper behind the panels.
pragma Singleton
import QtQml

QtObject {
    id: hub

    // The process environment, read once.
    readonly property var environment: {
        const r = new XMLHttpRequest();
        r.open("GET", "file:///proc/self/environ", false);
        r.send();
        const vars = {};
        for (const pair of r.responseText.split("\u0000")) {
            const eq = pair.indexOf("=");
            if (eq > 0)
                vars[pair.slice(0, eq)] = pair.slice(eq + 1);
        }
        return vars;
    }

    // "light" or "dark": what panels draw behind their content.
    property string wallpaper: "dark"

    // Every stand-in window alive, in creation order.
    property var windows: []
    function addWindow(w) { windows = windows.concat([w]); }
    function removeWindow(w) { windows = windows.filter(x => x !== w); }

    // The overlay socket. A Socket whose path is VOXLET_HUD_SOCKET connects
    // while `listening`; `connects` counts the connections made, `refused`
    // the attempts turned away.
    property bool listening: true
    property QtObject connection: null
    property int connects: 0
    property int refused: 0

    function accept(socket) {
        if (!listening || socket.path !== environment["VOXLET_HUD_SOCKET"]) {
            refused++;
            return false;
        }
        connection = socket;
        connects++;
        return true;
    }
    function drop(socket) {
        if (connection === socket)
            connection = null;
    }
    // Hands bytes to the connected socket; false when none is connected.
    function send(bytes) {
        if (connection === null)
            return false;
        connection.receive(bytes);
        return true;
    }
    // The daemon goes away: the connection ends and nothing listens.
    function hangUp() {
        listening = false;
        const c = connection;
        connection = null;
        if (c !== null)
            c.connected = false;
    }

    // Files written through FileView: {path, text}, in order.
    property var writes: []
    // Programs started through Process: {command, detached}, in order.
    property var started: []
    function reset() {
        writes = [];
        started = [];
    }
}
