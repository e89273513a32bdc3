// Stand-in for Socket: a client of the overlay socket that VoxletTest.Hub
// plays. Setting `connected` to true connects when Hub accepts the path; it
// falls back to false when refused or when Hub hangs up. Bytes from Hub are
// split at the parser's marker; a piece without its marker waits for more.
import QtQml
import VoxletTest

QtObject {
    id: socket

    property string path: ""
    property bool connected: false
    property QtObject parser: null

    property string _buffer: ""
    property bool _ready: false

    function write(data) {}
    function flush() {}

    function receive(bytes) {
        _buffer += bytes;
        const marker = parser !== null ? parser.splitMarker : "\n";
        let at;
        while ((at = _buffer.indexOf(marker)) >= 0) {
            const piece = _buffer.slice(0, at);
            _buffer = _buffer.slice(at + marker.length);
            if (parser !== null)
                parser.read(piece);
        }
    }

    function _settle() {
        if (!_ready)
            return;
        if (connected && Hub.connection !== socket) {
            _buffer = "";
            if (!Hub.accept(socket))
                connected = false;
        } else if (!connected) {
            Hub.drop(socket);
        }
    }

    onConnectedChanged: _settle()
    Component.onCompleted: {
        _ready = true;
        _settle();
    }
    Component.onDestruction: Hub.drop(socket)
}
