// The edges a panel is anchored to.
import QtQml

QtObject {
    property bool top: false
    property bool bottom: false
    property bool left: false
    property bool right: false
}
