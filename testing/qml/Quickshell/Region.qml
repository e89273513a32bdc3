// Stand-in for Region: an input mask; one without an item or size is empty.
import QtQml
import QtQuick

QtObject {
    property Item item: null
    property real x: 0
    property real y: 0
    property real width: 0
    property real height: 0
    readonly property bool empty: item === null && (width <= 0 || height <= 0)
}
