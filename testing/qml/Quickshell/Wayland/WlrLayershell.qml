// Stand-in for WlrLayershell: a panel with its layer, namespace and keyboard
// focus mode.
import Quickshell

PanelWindow {
    property int layer: WlrLayer.Top
    property string namespace: "quickshell"
    property int keyboardFocus: WlrKeyboardFocus.None
}
