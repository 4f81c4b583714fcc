/*
 * Checks a flat string hash against QHash, used as the model, by applying the same random changes
 * to both and comparing them, and checks that bulk assignment keeps the first entry of each key in
 * order. Both tests end in sameAs, which compares the two containers by lookup and by iteration.
 * The random sequence is fixed by each row's seed, so a failure can be repeated.
 */
#include "delivery/flatstringhash.h"

#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

using namespace ql;

namespace {

using Table = FlatStringHash<int>;

// The table holds exactly what the model holds, and its iteration lists each entry once.
bool sameAs(const Table &table, const QHash<QString, int> &model, QString *why)
{
    // Equal sizes come first: together with the lookups below they rule out extra entries in the
    // table.
    if (table.size() != model.size()) {
        *why = QStringLiteral("size %1, expected %2").arg(table.size()).arg(model.size());
        return false;
    }
    for (auto it = model.cbegin(); it != model.cend(); ++it) {
        const auto found = table.constFind(it.key());
        if (found == table.cend() || *found != it.value() || !table.contains(it.key())) {
            *why = QStringLiteral("%1 lost or wrong").arg(it.key());
            return false;
        }
    }
    // Lookup and iteration can go wrong separately, so the entries are walked too. The default -1
    // marks a missing key, which works because the tests store no negative values.
    QSet<QString> seen;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (seen.contains(it.key()) || model.value(it.key(), -1) != it.value()) {
            *why = QStringLiteral("%1 listed twice or wrong").arg(it.key());
            return false;
        }
        seen.insert(it.key());
    }
    return true;
}

} // namespace

class TestFlatStringHash : public QObject
{
    Q_OBJECT

private slots:
    void matchesQHash_data();
    void matchesQHash();
    void assignKeepsFirstOfEachKey_data();
    void assignKeepsFirstOfEachKey();
};

void TestFlatStringHash::matchesQHash_data()
{
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("operations");
    QTest::addColumn<int>("reserve");
    QTest::addColumn<quint32>("seed");
    // Few keys against many changes keep the index small and its runs long, so removals shift
    // slots across runs and past the end of the index.
    QTest::addRow("few keys") << 12 << 4000 << 0 << 1u;
    QTest::addRow("few keys, other hashes") << 40 << 6000 << 0 << 2u;
    QTest::addRow("growing from empty") << 3000 << 12000 << 0 << 3u;
    QTest::addRow("reserved") << 3000 << 12000 << 4000 << 4u;
}

void TestFlatStringHash::matchesQHash()
{
    QFETCH(int, keys);
    QFETCH(int, operations);
    QFETCH(int, reserve);
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    // The constructor argument comes from the same seeded generator, so it too repeats from run to
    // run.
    Table table(random.generate64());
    if (reserve > 0)
        table.reserve(reserve);
    QHash<QString, int> model;
    QString why;
    for (int step = 0; step < operations; ++step) {
        const QString key = QStringLiteral("chunk-%1").arg(random.bounded(keys));
        const int value = int(random.bounded(1000));
        // Of the five outcomes 3 and 4 both remove, so two steps in five are removals and the
        // table keeps shrinking as well as growing.
        switch (random.bounded(5)) {
        case 0:
            table.insert(key, value);
            model.insert(key, value);
            break;
        case 1: {
            // Returns the value's slot and whether the key is new. For a key already present the
            // slot holds its old value, which must stay, so only a new one is written.
            const auto [slot, added] = table.tryInsert(key);
            QCOMPARE(added, !model.contains(key));
            if (added)
                *slot = value;
            model.insert(key, *slot);
            break;
        }
        case 2:
            // A missing key has to start from 0 here, as it does in QHash.
            table[key] += value;
            model[key] += value;
            break;
        default:
            QCOMPARE(table.remove(key), model.remove(key));
            break;
        }
        QCOMPARE(table.value(key, -1), model.value(key, -1));
        // The full comparison walks both containers, so it runs on every 97th step; the key just
        // changed is checked on each step.
        if (step % 97 == 0)
            QVERIFY2(sameAs(table, model, &why), qPrintable(why));
    }
    QVERIFY2(sameAs(table, model, &why), qPrintable(why));
    // Emptied key by key, it ends empty and usable again.
    for (const QString &key : model.keys())
        QVERIFY(table.remove(key));
    QVERIFY(table.isEmpty());
    QVERIFY(!table.contains(QStringLiteral("chunk-0")));
    table.insert(QStringLiteral("chunk-0"), 7);
    QCOMPARE(table.value(QStringLiteral("chunk-0")), 7);
}

void TestFlatStringHash::assignKeepsFirstOfEachKey_data()
{
    // Each entry as "key=value"; an empty key stands for an entry left out.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("kept");
    QTest::addRow("none") << QStringList() << QStringList();
    QTest::addRow("all kept") << QStringList { "a=1", "b=2", "c=3" }
                              << QStringList { "a=1", "b=2", "c=3" };
    QTest::addRow("later duplicates dropped")
        << QStringList { "a=1", "b=2", "a=3", "c=4", "b=5", "a=6" }
        << QStringList { "a=1", "b=2", "c=4" };
    QTest::addRow("left-out entries")
        << QStringList { "=1", "a=2", "=3", "=4", "b=5", "=6" } << QStringList { "a=2", "b=5" };
    QTest::addRow("only left-out entries") << QStringList { "=1", "=2" } << QStringList();
    QStringList many;
    QStringList manyKept;
    // Keys k0 to k999 come round three times: k5 has the values 5, 1005 and 2005, and only k5=5 is
    // kept. After every seventh entry a left-out one is mixed in.
    for (int i = 0; i < 3000; ++i) {
        many << QStringLiteral("k%1=%2").arg(i % 1000).arg(i);
        if (i < 1000)
            manyKept << many.last();
        if (i % 7 == 0)
            many << QStringLiteral("=%1").arg(i);
    }
    QTest::addRow("many, with both") << many << manyKept;
}

void TestFlatStringHash::assignKeepsFirstOfEachKey()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, kept);
    Table table;
    // assign replaces the content, so this entry must be gone afterwards.
    table.insert(QStringLiteral("from before"), 1);
    std::vector<Table::Entry> given;
    std::vector<std::size_t> hashes;
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char('='));
        // A null string marks a left-out entry; split yields an empty part, so it is turned into a
        // null one explicitly.
        const QString key = parts.at(0).isEmpty() ? QString() : parts.at(0);
        given.push_back(Table::Entry { key, parts.at(1).toInt() });
        // Hashes are matched to entries by position, so a left-out entry needs a placeholder too.
        // The others come from this same table's hashOf.
        hashes.push_back(key.isNull() ? 0 : table.hashOf(key));
    }
    table.assign(std::move(given), hashes);

    QStringList listed;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        listed << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    // Compared as a list, so iteration has to follow the order in which the kept entries were
    // given.
    QCOMPARE(listed, kept);
    QVERIFY(!table.contains(QStringLiteral("from before")));
    QVERIFY(!table.contains(QString()));
    // Every slot points at its entry after the entries closed up: each key is found, and
    // changes made afterwards keep the table whole.
    QHash<QString, int> model;
    for (const QString &entry : kept) {
        const QStringList parts = entry.split(QLatin1Char('='));
        QCOMPARE(table.value(parts.at(0), -1), parts.at(1).toInt());
        model.insert(parts.at(0), parts.at(1).toInt());
    }
    // Removing every second key leaves gaps throughout the table before the last insertion and
    // comparison.
    for (int i = 0; i < kept.size(); i += 2) {
        const QString key = kept.at(i).section(QLatin1Char('='), 0, 0);
        QVERIFY(table.remove(key));
        model.remove(key);
    }
    table.insert(QStringLiteral("added"), 9);
    model.insert(QStringLiteral("added"), 9);
    QString why;
    QVERIFY2(sameAs(table, model, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestFlatStringHash)
#include "tst_flatstringhash.moc"
