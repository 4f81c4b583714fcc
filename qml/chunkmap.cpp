#include "qml/chunkmap.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// Cells that fit at one size along one side; at least 1. A step of 0 or below (a cell size and
// gap that page code got wrong) gives one cell rather than an infinite or undefined quotient.
qint64 cellsAlong(qreal length, int cellSize, int gap)
{
    const int step = cellSize + gap;
    if (step <= 0)
        return 1;
    const qreal count = std::floor((length + gap) / step);
    if (!(count >= 1))
        return 1;
    // Items are never billions of pixels wide; the cap only keeps the product below in range.
    return static_cast<qint64>(std::min<qreal>(count, 1 << 24));
}

} // namespace

ChunkMap::ChunkMap(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    connect(this, &ChunkMap::appearanceChanged, this, [this] { update(); });
}

ChunkMap::~ChunkMap() = default;

void ChunkMap::setStates(const QByteArray &states)
{
    if (states == m_states)
        return;
    m_states = states;
    emit statesChanged();
    update();
}

void ChunkMap::paint(QPainter *painter)
{
    const qreal w = width();
    const qreal h = height();
    const qint64 n = m_states.size();
    if (n == 0 || w < 1 || h < 1)
        return;

    qint64 columns = cellsAlong(w, m_cellSize, m_gap);
    qint64 rows = cellsAlong(h, m_cellSize, m_gap);
    qreal cellWidth = m_cellSize;
    qreal cellHeight = m_cellSize;
    if (m_fill && n <= columns * rows) {
        const qreal ideal = std::ceil(std::sqrt(w * static_cast<qreal>(n) / h));
        columns = std::clamp<qint64>(static_cast<qint64>(std::min<qreal>(ideal, n)), 1, n);
        rows = (n + columns - 1) / columns;
        cellWidth = (w - (columns - 1) * m_gap) / columns;
        cellHeight = (h - (rows - 1) * m_gap) / rows;
    }
    const qint64 count = std::min(n, columns * rows);

    painter->setPen(Qt::NoPen);
    const char *bytes = m_states.constData();
    for (qint64 i = 0; i < count; ++i) {
        const qint64 first = i * n / count;
        const qint64 last = std::max(first + 1, (i + 1) * n / count);
        bool fetched = false;
        bool pending = false;
        for (qint64 b = first; b < last; ++b) {
            if (bytes[b] == 0) {
                pending = true;
                break;
            }
            if (bytes[b] == 2)
                fetched = true;
        }
        const QColor &color = pending ? m_pendingColor : fetched ? m_fetchedColor : m_reusedColor;
        const qint64 column = i % columns;
        const qint64 row = i / columns;
        painter->fillRect(
            QRectF(column * (cellWidth + m_gap), row * (cellHeight + m_gap), cellWidth, cellHeight),
            color);
    }
}
