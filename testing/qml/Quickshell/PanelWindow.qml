// Stand-in for PanelWindow: a real Qt window that keeps the panel's
// properties for the tests and draws Hub.wallpaper behind its content.
import QtQuick
import QtQuick.Window
import VoxletTest

Window {
    id: panel

    readonly property PanelEdges anchors: PanelEdges {}
    readonly property PanelMargins margins: PanelMargins {}
    property int exclusionMode: ExclusionMode.Normal
    property int exclusiveZone: 0
    property bool focusable: false
    property bool aboveWindows: true
    property Region mask: null
    property real implicitWidth: 0
    property real implicitHeight: 0

    width: Math.max(1, implicitWidth)
    height: Math.max(1, implicitHeight)
    // A top-level surface of its own, never tied to whatever made it.
    transientParent: null
    visible: true
    color: "white"

    Rectangle {
        z: -1000
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Hub.wallpaper === "light" ? "#f7f4ec" : "#0d1017" }
            GradientStop { position: 1; color: Hub.wallpaper === "light" ? "#c9d8ea" : "#2c3448" }
        }
    }

    Component.onCompleted: Hub.addWindow(panel)
    Component.onDestruction: Hub.removeWindow(panel)
}
