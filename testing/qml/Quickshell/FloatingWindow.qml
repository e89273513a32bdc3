// Stand-in for FloatingWindow: a plain Qt window sized by its implicit size.
import QtQuick
import QtQuick.Window
import VoxletTest

Window {
    id: floating

    property real implicitWidth: 0
    property real implicitHeight: 0

    width: Math.max(1, implicitWidth)
    height: Math.max(1, implicitHeight)
    // A top-level surface of its own, never tied to whatever made it.
    transientParent: null
    visible: true

    Component.onCompleted: Hub.addWindow(floating)
    Component.onDestruction: Hub.removeWindow(floating)
}
