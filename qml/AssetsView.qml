pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// Asset packs of the catalogue as cards, narrowed by a search text and a category, with the
// selected pack's panel at the right: its details, its download and its copies in each project.
Item {
    id: view
    objectName: "assetsView"

    property real selectedId: 0
    property string category: ""
    property string search: ""
    property string pendingCategory: ""

    readonly property var shown: {
        const rows = Packs.packs || []
        const query = search.trim().toLowerCase()
        const out = []
        for (let i = 0; i < rows.length; ++i) {
            const p = rows[i]
            if (category !== "" && p.category !== category)
                continue
            if (query !== "") {
                const hay = [p.title || "", p.summary || "", p.category || "", p.developer || ""].join(" ").toLowerCase()
                if (hay.indexOf(query) < 0)
                    continue
            }
            out.push(p)
        }
        return out
    }
    readonly property var selected: {
        const rows = Packs.packs || []
        for (let i = 0; i < rows.length; ++i)
            if (Number(rows[i].appId) === Number(selectedId))
                return rows[i]
        return shown.length > 0 ? shown[0] : null
    }

    function statusText(p) {
        const n = Number(p.inProjects || 0)
        if (p.working === true && p.queued === true)
            return qsTr("Downloading, then adding")
        if (p.working === true)
            return qsTr("Adding to your project")
        if (p.queued === true)
            return qsTr("In downloads")
        if (n === 1)
            return qsTr("In 1 project")
        if (n > 1)
            return qsTr("In %1 projects").arg(n)
        if (p.updateAvailable === true)
            return qsTr("Downloaded %1, %2 is out").arg(p.downloadedVersion || "").arg(p.version || "")
        if (p.downloaded === true)
            return qsTr("Downloaded")
        return App.formatBytes(p.size || 0)
    }

    // Sets the category filter and the search text; the category box follows the category.
    function applyFilter(cat, text) {
        category = cat
        searchField.text = text
        search = text
        const at = cat === "" ? -1 : (Packs.categories || []).indexOf(cat)
        categoryBox.currentIndex = at + 1
        return shown.length
    }

    function filter(arg) {
        const pieces = String(arg).split("|")
        return applyFilter(pieces[0], pieces.length > 1 ? pieces[1] : "")
    }

    function select(appId) {
        selectedId = Number(appId)
        return selected !== null && Number(selected.appId) === Number(appId)
    }

    function licenseName(id) {
        switch (id) {
        case "quorengine-content-1.0": return qsTr("QuorEngine Content License")
        case "cc0-1.0": return qsTr("CC0 (public domain)")
        case "cc-by-4.0": return qsTr("CC BY 4.0 (credit the authors)")
        default: return id || ""
        }
    }

    function projectStatus(e) {
        if (e.has !== true)
            return (e.why || "") !== "" ? e.why : qsTr("Not in this project")
        let s = qsTr("Version %1 in the project").arg(e.version || "")
        if (e.update === true)
            s += "   " + qsTr("%1 is out").arg(selected ? (selected.version || "") : "")
        const edited = Number(e.edited || 0)
        if (edited > 0)
            s += "   " + (edited === 1 ? qsTr("1 file changed by you") : qsTr("%1 files changed by you").arg(edited))
        return s
    }

    function findEntry(appId, path) {
        const pack = Packs.pack(Number(appId))
        if (!pack || pack.appId === undefined)
            return null
        const entries = pack.projects || []
        for (let i = 0; i < entries.length; ++i)
            if (entries[i].path === path && entries[i].has === true)
                return { pack: pack, entry: entries[i] }
        return null
    }

    function askUpdate(appId, path) {
        const found = findEntry(appId, path)
        if (found === null)
            return false
        // A copy the program did not add cannot tell the user's changes apart, so the update
        // replaces it after asking (its old copy goes to the Recycle Bin).
        if (Number(found.entry.edited || 0) === 0 && found.entry.added !== false) {
            Packs.updateInProject(found.pack.appId, found.entry.path, false)
            return true
        }
        confirm.ask(found.pack, found.entry, "update")
        return true
    }

    function askRemove(appId, path) {
        const found = findEntry(appId, path)
        if (found === null)
            return false
        confirm.ask(found.pack, found.entry, "remove")
        return true
    }

    function splitArg(arg) {
        const pieces = String(arg).split("|")
        return { appId: pieces[0], path: pieces.slice(1).join("|") }
    }

    function askUpdateFor(arg) {
        const a = splitArg(arg)
        return askUpdate(a.appId, a.path)
    }

    function askRemoveFor(arg) {
        const a = splitArg(arg)
        return askRemove(a.appId, a.path)
    }

    // At most six names, then how many more there are.
    function editedList(e) {
        const files = e.editedFiles || []
        const head = files.slice(0, 6).join(", ")
        return files.length > 6 ? qsTr("%1 and %2 more").arg(head).arg(files.length - 6) : head
    }

    function refreshShown() {
        Packs.refresh()
        Projects.refresh()
    }
    onVisibleChanged: if (visible) refreshShown()
    Component.onCompleted: if (visible) refreshShown()

    Connections {
        target: Packs
        // A request from outside names a category and nothing else: the search is cleared, and
        // a category the catalogue does not hold yet waits for it. Any newer request replaces a
        // waiting one.
        function onShowRequested(cat) {
            view.applyFilter(cat, "")
            view.pendingCategory = cat !== "" && (Packs.categories || []).indexOf(cat) < 0 ? cat : ""
        }
        function onPacksChanged() {
            if (view.pendingCategory !== "" && (Packs.categories || []).indexOf(view.pendingCategory) >= 0) {
                const cat = view.pendingCategory
                view.pendingCategory = ""
                view.applyFilter(cat, "")
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.bottomMargin: 14
            spacing: 8
            NoteText {
                objectName: "assetsCount"
                Layout.fillWidth: true
                text: Packs.busy ? Packs.busyText
                                 : (view.shown.length === 1 ? qsTr("1 asset pack") : qsTr("%1 asset packs").arg(view.shown.length))
                font.bold: true
                size: 13
                elide: Text.ElideRight
            }
            TextField {
                id: searchField
                objectName: "assetsSearch"
                Layout.preferredWidth: 220
                placeholderText: qsTr("Search assets")
                placeholderTextColor: Theme.muted
                font.family: Theme.body
                font.pixelSize: 14
                color: Theme.ink
                selectByMouse: true
                Accessible.name: qsTr("Search assets")
                background: Rectangle {
                    color: "transparent"
                    radius: 3
                    border.width: 1
                    border.color: searchField.activeFocus ? Theme.ink : Theme.line
                }
                onTextChanged: view.search = text
                // An edit by the user outranks a category still waiting from a request.
                onTextEdited: view.pendingCategory = ""
            }
            ComboBox {
                id: categoryBox
                objectName: "assetsCategory"
                Layout.preferredWidth: 180
                implicitHeight: 32
                font.family: Theme.body
                font.pixelSize: 14
                Accessible.name: qsTr("Category")
                model: [qsTr("All categories")].concat(Packs.categories || [])
                contentItem: Text {
                    leftPadding: 8
                    text: categoryBox.displayText
                    textFormat: Text.PlainText
                    font: categoryBox.font
                    color: Theme.ink
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: Rectangle {
                    color: "transparent"
                    radius: 3
                    border.width: 1
                    border.color: categoryBox.activeFocus ? Theme.ink : Theme.line
                }
                onActivated: index => {
                    view.pendingCategory = ""
                    view.category = index <= 0 ? "" : (Packs.categories || [])[index - 1]
                }
            }
            Btn {
                objectName: "refreshPacks"
                quiet: true
                text: qsTr("Refresh")
                onClicked: Packs.refresh()
            }
        }

        EmptyState {
            objectName: "assetsEmpty"
            visible: (Packs.packs || []).length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            loading: Packs.loading
            loadingTitle: qsTr("Looking for asset packs")
            title: qsTr("No asset packs yet")
            hint: qsTr("Models, sounds, prefabs and scripts for your projects appear here when they are published.")
        }

        RowLayout {
            objectName: "assetsSplit"
            visible: (Packs.packs || []).length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                NoteText {
                    objectName: "nothingMatches"
                    visible: view.shown.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 40
                    text: qsTr("Nothing matches. Clear the search or pick another category.")
                    size: 15
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                CardGrid {
                    id: grid
                    objectName: "packGrid"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    cardWidth: 260
                    extraHeight: 86
                    panelAtRight: true
                    model: view.shown
                    delegate: CardButton {
                        id: card
                        required property var modelData
                        width: grid.cellWidth
                        height: grid.cellHeight
                        Accessible.name: modelData.title || ""
                        selected: view.selected !== null && Number(view.selected.appId) === Number(modelData.appId)
                        image: modelData.cover || ""
                        imageSourceWidth: 520
                        hoverOutline: false
                        textSpacing: 4
                        onClicked: view.selectedId = Number(modelData.appId)

                        overlay: TitleText {
                            objectName: "packFallback"
                            visible: card.imageItem.status !== Image.Ready
                            anchors.centerIn: parent
                            width: parent.width - 20
                            horizontalAlignment: Text.AlignHCenter
                            text: card.modelData.title || ""
                            size: 22
                            color: Theme.muted
                            elide: Text.ElideRight
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            BodyText {
                                Layout.fillWidth: true
                                text: card.modelData.title || ""
                                font.bold: true
                                size: 15
                                elide: Text.ElideRight
                            }
                            NoteText {
                                Layout.fillWidth: true
                                text: card.modelData.category || ""
                                size: 12
                                elide: Text.ElideRight
                            }
                            BodyText {
                                objectName: "packStatus"
                                Layout.fillWidth: true
                                text: view.statusText(card.modelData)
                                size: 12
                                color: (card.modelData.queued === true || card.modelData.working === true
                                        || Number(card.modelData.inProjects || 0) > 0) ? Theme.teal : Theme.muted
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }

            Rectangle {
                id: panel
                objectName: "assetsPanel"
                readonly property var p: view.selected
                visible: p !== null
                Layout.preferredWidth: Math.min(420, view.width * 0.42)
                Layout.fillHeight: true
                color: Theme.surface
                border.color: Theme.line
                border.width: 1

                Flickable {
                    id: detailFlick
                    objectName: "assetsDetail"
                    anchors.fill: parent
                    anchors.margins: 1
                    clip: true
                    contentWidth: width
                    contentHeight: detail.implicitHeight + 36
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    Column {
                        id: detail
                        x: 18
                        y: 18
                        width: detailFlick.width - 36
                        spacing: 8

                        TitleText {
                            objectName: "packTitle"
                            width: parent.width
                            text: panel.p ? (panel.p.title || "") : ""
                            size: 24
                            wrapMode: Text.WordWrap
                        }
                        NoteText {
                            objectName: "packFacts"
                            width: parent.width
                            text: {
                                const p = panel.p
                                if (!p)
                                    return ""
                                const facts = [p.category || "", qsTr("Version %1").arg(p.version || ""), App.formatBytes(p.size || 0)]
                                if ((p.developer || "") !== "")
                                    facts.push(qsTr("By %1").arg(p.developer))
                                return facts.join("   ")
                            }
                            size: 13
                            wrapMode: Text.WordWrap
                        }
                        Flow {
                            objectName: "screenshots"
                            width: parent.width
                            spacing: 6
                            visible: panel.p !== null && (panel.p.screenshots || []).length > 0
                            Repeater {
                                model: panel.p ? (panel.p.screenshots || []) : []
                                delegate: Rectangle {
                                    id: shot
                                    required property var modelData
                                    width: (detail.width - 6) / 2
                                    height: width * 9 / 16
                                    radius: 3
                                    color: Theme.raised
                                    clip: true
                                    Image {
                                        anchors.fill: parent
                                        fillMode: Image.PreserveAspectCrop
                                        asynchronous: true
                                        sourceSize.width: 400
                                        source: Pictures.remote(shot.modelData)
                                    }
                                }
                            }
                        }
                        BodyText {
                            objectName: "packDescription"
                            width: parent.width
                            text: panel.p ? ((panel.p.description || "") !== "" ? panel.p.description : (panel.p.summary || "")) : ""
                            size: 14
                            wrapMode: Text.WordWrap
                        }
                        NoteText {
                            objectName: "packLicence"
                            width: parent.width
                            text: panel.p ? qsTr("Licence: %1").arg(view.licenseName(panel.p.license || "")) + "\n"
                                            + ((panel.p.minEngine || "") !== ""
                                               ? qsTr("For projects made with QuorEngine %1 or newer").arg(panel.p.minEngine)
                                               : qsTr("For any QuorEngine project"))
                                          : ""
                            size: 13
                            wrapMode: Text.WordWrap
                        }
                        Row {
                            width: parent.width
                            spacing: 8
                            Btn {
                                objectName: "downloadPack"
                                quiet: true
                                visible: panel.p !== null && (panel.p.downloaded !== true || panel.p.updateAvailable === true)
                                         && panel.p.queued !== true
                                text: panel.p && panel.p.updateAvailable === true ? qsTr("Update download") : qsTr("Download")
                                onClicked: Packs.download(panel.p.appId)
                            }
                            Btn {
                                objectName: "removePackDownload"
                                quiet: true
                                visible: panel.p !== null && panel.p.downloaded === true && panel.p.queued !== true
                                text: qsTr("Remove download")
                                onClicked: Packs.removeDownload(panel.p.appId)
                            }
                        }
                        BodyText {
                            topPadding: 8
                            text: qsTr("Your projects")
                            font.bold: true
                            size: 15
                        }
                        NoteText {
                            objectName: "noProjects"
                            width: parent.width
                            visible: panel.p !== null && (panel.p.projects || []).length === 0
                            text: qsTr("Make or add a project on the Projects tab first.")
                            size: 13
                            wrapMode: Text.WordWrap
                        }
                        Repeater {
                            model: panel.p ? (panel.p.projects || []) : []
                            delegate: Rectangle {
                                id: entryRow
                                required property var modelData
                                objectName: "packProject"
                                width: detail.width
                                height: entryColumn.implicitHeight + 16
                                color: "transparent"
                                radius: 3
                                border.width: 1
                                border.color: Theme.line

                                Column {
                                    id: entryColumn
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    anchors.leftMargin: 10
                                    anchors.rightMargin: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 4
                                    BodyText {
                                        width: parent.width
                                        text: (entryRow.modelData.name || "")
                                              + ((entryRow.modelData.engineVersion || "") !== ""
                                                 ? "   " + qsTr("QuorEngine %1").arg(entryRow.modelData.engineVersion) : "")
                                        font.bold: true
                                        size: 14
                                        elide: Text.ElideRight
                                    }
                                    BodyText {
                                        objectName: "projectStatus"
                                        width: parent.width
                                        text: view.projectStatus(entryRow.modelData)
                                        size: 12
                                        color: entryRow.modelData.has === true ? Theme.teal : Theme.muted
                                        wrapMode: Text.WordWrap
                                    }
                                    Row {
                                        spacing: 6
                                        Btn {
                                            objectName: "addToProject"
                                            primary: true
                                            visible: entryRow.modelData.has !== true
                                            enabled: entryRow.modelData.canAdd === true && panel.p.working !== true && !Packs.busy
                                            text: qsTr("Add to project")
                                            onClicked: Packs.addToProject(panel.p.appId, entryRow.modelData.path)
                                        }
                                        Btn {
                                            objectName: "updateInProject"
                                            primary: true
                                            visible: entryRow.modelData.has === true
                                                     && (entryRow.modelData.update === true || entryRow.modelData.added === false)
                                            enabled: panel.p.working !== true && !Packs.busy
                                            text: qsTr("Update")
                                            onClicked: view.askUpdate(panel.p.appId, entryRow.modelData.path)
                                        }
                                        Btn {
                                            objectName: "removeFromProject"
                                            quiet: true
                                            visible: entryRow.modelData.has === true
                                            // A waiting job of this pack would add the copy back.
                                            enabled: !Packs.busy && panel.p.working !== true
                                            text: qsTr("Remove")
                                            onClicked: view.askRemove(panel.p.appId, entryRow.modelData.path)
                                        }
                                    }
                                }
                            }
                        }
                        NoteText {
                            width: parent.width
                            topPadding: 6
                            text: qsTr("A pack is downloaded once. Add to project copies it into the project's Packs folder, where you can use and change its files.")
                            size: 12
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }
    }

    DialogFrame {
        id: confirm
        objectName: "assetsConfirm"
        property var pack: ({})
        property var entry: ({})
        property string action: ""
        frameWidth: 520
        title: action === "remove" ? qsTr("Remove %1 from %2?").arg(pack.title || "").arg(entry.name || "")
                                   : qsTr("Update %1 in %2?").arg(pack.title || "").arg(entry.name || "")

        function ask(p, e, what) {
            pack = p
            entry = e
            action = what
            open()
        }

        BodyText {
            objectName: "confirmBody"
            width: confirm.availableWidth
            text: {
                const e = confirm.entry
                if (!e || (e.name || "") === "")
                    return ""
                const list = view.editedList(e)
                if (confirm.action === "remove") {
                    let s = qsTr("Its folder goes to the Recycle Bin. Scenes that use its files will show them as missing.")
                    if (Number(e.edited || 0) > 0)
                        s += "\n\n" + qsTr("You changed: %1").arg(list)
                    return s
                }
                if (e.added === false && Number(e.edited || 0) === 0)
                    return qsTr("QuorLaunch did not add this copy, so your changes cannot be told apart from the pack's files. The update replaces the copy; it goes to the Recycle Bin.")
                return qsTr("You changed %1. The update replaces your changes; your copy goes to the Recycle Bin.").arg(list)
            }
            size: 14
            wrapMode: Text.WordWrap
        }
        buttons: [
            Btn {
                objectName: "confirmPrimary"
                primary: true
                text: confirm.action === "remove" ? qsTr("Remove") : qsTr("Replace my changes")
                onClicked: {
                    if (confirm.action === "remove")
                        Packs.removeFromProject(confirm.pack.appId, confirm.entry.path)
                    else
                        Packs.updateInProject(confirm.pack.appId, confirm.entry.path, true)
                    confirm.close()
                }
            }
        ]
    }
}
