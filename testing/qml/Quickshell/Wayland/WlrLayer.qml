import QtQml

QtObject {
    enum Layer { Background, Bottom, Top, Overlay }
}
