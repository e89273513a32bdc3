// Stand-in for the Quickshell singleton: the environment only.
pragma Singleton
import QtQml
import VoxletTest

QtObject {
    function env(name) {
        const v = Hub.environment[name];
        return v === undefined ? null : v;
    }
}
