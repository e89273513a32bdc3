import QtQml

QtObject {
    enum Mode { Normal, Ignore, Auto }
}
