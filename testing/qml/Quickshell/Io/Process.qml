// Stand-in for Process: runs nothing. Each start is recorded in Hub.started;
// a run reports `exited` with status 0 at once.
import QtQml
import VoxletTest

QtObject {
    id: process

    property var command: []
    property var environment: ({})
    property string workingDirectory: ""
    property bool running: false

    signal started()
    signal exited(int exitCode, int exitStatus)

    function startDetached() {
        Hub.started = Hub.started.concat([{ command: command.slice(), detached: true }]);
    }

    onRunningChanged: {
        if (!running)
            return;
        Hub.started = Hub.started.concat([{ command: command.slice(), detached: false }]);
        started();
        Qt.callLater(function() {
            process.running = false;
            process.exited(0, 0);
        });
    }
}
