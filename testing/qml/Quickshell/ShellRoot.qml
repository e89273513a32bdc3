// Stand-in for ShellRoot: the top of a page, holding its objects.
import QtQml

QtObject {
    default property list<QtObject> data
}
