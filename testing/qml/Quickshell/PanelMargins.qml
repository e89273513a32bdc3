import QtQml

QtObject {
    property int top: 0
    property int bottom: 0
    property int left: 0
    property int right: 0
}
