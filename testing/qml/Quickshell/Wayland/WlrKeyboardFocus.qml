import QtQml

QtObject {
    enum Mode { None, Exclusive, OnDemand }
}
