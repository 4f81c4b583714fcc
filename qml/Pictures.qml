pragma Singleton
pragma ComponentBehavior: Bound
import QtQuick

// The one rule for pictures from the service or the web: only https addresses are fetched. Any
// other scheme (file://host/share above all, which would make Windows open a network share with
// the user's credentials) loads nothing, and the item shows its fallback.
QtObject {
    // The address to load for `url`: the address itself when it is https, else "".
    function remote(url) {
        const text = String(url || "")
        return text.startsWith("https://") ? text : ""
    }
}
