// Stand-in for FileView: reads the file at `path` when it is set and writes
// it with setText(), through XMLHttpRequest on file URLs. Each write is
// recorded in Hub.writes and read back to tell `saved` from `saveFailed`.
import QtQml
import VoxletTest

QtObject {
    id: view

    property string path: ""
    property bool blockLoading: false
    property bool blockWrites: false
    property bool atomicWrites: true
    property bool printErrors: true
    property bool preload: true
    property bool watchChanges: false

    signal loaded()
    signal loadFailed(int error)
    signal saved()
    signal saveFailed(int error)
    signal fileChanged()

    property string _text: ""
    property bool _ready: false

    function _url() { return "file://" + path; }

    function text() { return _text; }

    function reload() {
        if (path === "")
            return;
        const r = new XMLHttpRequest();
        r.onreadystatechange = function() {
            if (r.readyState !== XMLHttpRequest.DONE)
                return;
            if (r.status === 200) {
                view._text = r.responseText;
                view.loaded();
            } else {
                view._text = "";
                view.loadFailed(1);
            }
        };
        r.open("GET", _url());
        r.send();
    }

    function setText(content) {
        Hub.writes = Hub.writes.concat([{ path: path, text: content }]);
        const w = new XMLHttpRequest();
        w.onreadystatechange = function() {
            if (w.readyState !== XMLHttpRequest.DONE)
                return;
            const r = new XMLHttpRequest();
            r.onreadystatechange = function() {
                if (r.readyState !== XMLHttpRequest.DONE)
                    return;
                if (r.status === 200 && r.responseText === content) {
                    view._text = content;
                    view.saved();
                } else {
                    view.saveFailed(1);
                }
            };
            r.open("GET", view._url());
            r.send();
        };
        w.open("PUT", _url());
        w.send(content);
    }

    onPathChanged: if (_ready && preload) reload()
    Component.onCompleted: {
        _ready = true;
        if (preload)
            reload();
    }
}
