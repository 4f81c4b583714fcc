#pragma once

#include <QByteArray>
#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// Draws chunk states (0 pending, 2 fetched, anything else reused) as a grid of filled cells: one
// cell per byte while they fit at `cellSize`, else one cell per group of neighbouring bytes, a
// group painting pending when it holds a 0, else fetched when it holds a 2, else reused. With
// `fill`, states that fit are stretched over the whole item. GUI thread; `paint` only reads.
class ChunkMap : public QQuickPaintedItem
{
    Q_OBJECT
    // Declared for the module's type information, so that tools know the item; the program
    // still registers it at start-up with the back-end singletons.
    QML_ELEMENT
    Q_PROPERTY(QByteArray states READ states WRITE setStates NOTIFY statesChanged)
    Q_PROPERTY(int cellSize MEMBER m_cellSize NOTIFY appearanceChanged)
    Q_PROPERTY(bool fill MEMBER m_fill NOTIFY appearanceChanged)
    Q_PROPERTY(int gap MEMBER m_gap NOTIFY appearanceChanged)
    Q_PROPERTY(QColor pendingColor MEMBER m_pendingColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor reusedColor MEMBER m_reusedColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor fetchedColor MEMBER m_fetchedColor NOTIFY appearanceChanged)

public:
    explicit ChunkMap(QQuickItem *parent = nullptr);
    ~ChunkMap() override;

    QByteArray states() const { return m_states; }
    // Equal bytes change nothing: no signal, no repaint.
    void setStates(const QByteArray &states);

    void paint(QPainter *painter) override;

signals:
    void statesChanged();
    void appearanceChanged();

private:
    QByteArray m_states;
    int m_cellSize = 8;
    bool m_fill = false;
    int m_gap = 2;
    QColor m_pendingColor { 68, 58, 76 };
    QColor m_reusedColor { 242, 176, 30 };
    QColor m_fetchedColor { 34, 184, 167 };
};
