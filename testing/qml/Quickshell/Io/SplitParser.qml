// Stand-in for SplitParser: `read` gets each piece between split markers.
import QtQml

QtObject {
    property string splitMarker: "\n"
    signal read(string data)
}
