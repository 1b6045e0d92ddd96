// The outbox: order, acknowledgement, the bound and what goes first when it
// is reached, and what a reopened file still knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "smdhost/runtime/outbox.h"
#include "tests/mqtt/scratch_folder.h"
#include "tests/support/faulty_disk.h"

namespace {

using smd::runtime::MessagePriority;
using smd::runtime::Outbox;
using smd::runtime::OutboxMessage;

OutboxMessage message(std::uint32_t dataId, std::uint64_t seq, MessagePriority priority) {
  OutboxMessage m;
  m.dataId = dataId;
  m.seq = seq;
  m.time = 1700000000 + static_cast<std::int64_t>(seq);
  m.priority = priority;
  m.topic = "smd/" + std::to_string(dataId) + (priority == MessagePriority::kValue ? "/values" : "/state");
  m.payload = std::string("payload\0with a zero ", 20) + std::to_string(seq);
  m.retain = priority == MessagePriority::kEvent;
  m.userProperties = seq % 2 == 0;
  return m;
}

// Everything above `after`, read to the end.
std::vector<OutboxMessage> readAll(Outbox& outbox, std::int64_t after, std::size_t count) {
  std::vector<OutboxMessage> out;
  EXPECT_TRUE(outbox.after(after, count, out)) << outbox.lastError();
  return out;
}

std::vector<std::uint64_t> seqs(const std::vector<OutboxMessage>& messages) {
  std::vector<std::uint64_t> out;
  for (const OutboxMessage& m : messages) out.push_back(m.seq);
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Outbox> open(std::size_t limit, const std::string& name = "outbox.db") {
    std::string error;
    auto outbox = Outbox::open(folder_.file(name), limit, error);
    EXPECT_TRUE(outbox) << error;
    return outbox;
  }
  mqtt_test::ScratchFolder folder_{"mqtt-outbox"};
};

TEST_F(OutboxTest, KeepsOrderAndEveryFieldUntilAcknowledged) {
  auto outbox = open(100);
  std::vector<OutboxMessage> batch;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    batch.push_back(message(7, seq, seq == 3 ? MessagePriority::kEvent : MessagePriority::kValue));
  }
  std::uint64_t dropped = 0;
  ASSERT_TRUE(outbox->commit(batch, {}, dropped)) << outbox->lastError();
  EXPECT_EQ(outbox->depth(), 5u);
  const auto stored = readAll(*outbox, 0, 100);
  ASSERT_EQ(stored.size(), 5u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, batch[i].id);
    EXPECT_EQ(stored[i].topic, batch[i].topic);
    EXPECT_EQ(stored[i].payload, batch[i].payload);
    EXPECT_EQ(stored[i].time, batch[i].time);
    EXPECT_EQ(stored[i].retain, batch[i].retain);
    EXPECT_EQ(stored[i].userProperties, batch[i].userProperties);
    EXPECT_EQ(stored[i].priority, batch[i].priority);
  }
  EXPECT_EQ(seqs(readAll(*outbox, stored[1].id, 2)), (std::vector<std::uint64_t>{3, 4}));

  std::vector<OutboxMessage> none;
  ASSERT_TRUE(outbox->commit(none, {stored[0].id, stored[2].id}, dropped));
  EXPECT_EQ(outbox->depth(), 3u);
  EXPECT_EQ(seqs(readAll(*outbox, 0, 100)), (std::vector<std::uint64_t>{2, 4, 5}));
}

// Ids are the send order and a publisher's cursor: an emptied outbox must not
// hand out an id it has used before, or new rows would sort behind the cursor.
TEST_F(OutboxTest, IdsAreNeverReusedAfterTheOutboxEmpties) {
  auto outbox = open(100);
  std::vector<OutboxMessage> first{message(1, 1, MessagePriority::kValue),
                                   message(1, 2, MessagePriority::kValue)};
  std::uint64_t dropped = 0;
  ASSERT_TRUE(outbox->commit(first, {}, dropped));
  std::vector<OutboxMessage> second{message(1, 3, MessagePriority::kValue)};
  ASSERT_TRUE(outbox->commit(second, {first[0].id, first[1].id}, dropped));
  EXPECT_GT(second[0].id, first[1].id);
  outbox.reset();
  outbox = open(100);
  std::vector<OutboxMessage> third{message(1, 4, MessagePriority::kValue)};
  ASSERT_TRUE(outbox->commit(third, {second[0].id}, dropped));
  EXPECT_GT(third[0].id, second[0].id);
}

TEST_F(OutboxTest, WhenFullTheOldestValuesGoFirstAndEventsLast) {
  const auto V = MessagePriority::kValue;
  const auto E = MessagePriority::kEvent;
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<MessagePriority> kinds;  // seq 1, 2, … in this order
    std::vector<std::uint64_t> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"within the limit", 4, {V, E, V, E}, {1, 2, 3, 4}, 0},
      {"oldest values first", 3, {V, E, V, E, V}, {2, 4, 5}, 2},
      {"events only when no value is left", 2, {E, V, E, E}, {3, 4}, 2},
      {"a newer value before an older event", 2, {E, E, V}, {1, 2}, 1},
  };
  int file = 0;
  for (const Case& c : cases) {
    auto outbox = open(c.limit, "outbox" + std::to_string(++file) + ".db");
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      std::vector<OutboxMessage> one{message(3, i + 1, c.kinds[i])};
      std::uint64_t dropped = 0;
      ASSERT_TRUE(outbox->commit(one, {}, dropped)) << c.name;
      total += dropped;
    }
    EXPECT_EQ(seqs(readAll(*outbox, 0, 100)), c.kept) << c.name;
    EXPECT_EQ(total, c.dropped) << c.name;
    EXPECT_EQ(outbox->droppedTotal(), c.dropped) << c.name;
    EXPECT_EQ(outbox->depth(), c.kept.size()) << c.name;
  }
}

TEST_F(OutboxTest, AReopenedOutboxResumesRowsSequencesAndDrops) {
  {
    auto outbox = open(3);
    std::vector<OutboxMessage> batch;
    for (std::uint64_t seq = 1; seq <= 5; ++seq) batch.push_back(message(9, seq, MessagePriority::kValue));
    batch.push_back(message(12, 40, MessagePriority::kEvent));
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped));
    EXPECT_EQ(dropped, 3u);
  }
  auto outbox = open(3);
  EXPECT_EQ(outbox->depth(), 3u);
  EXPECT_EQ(outbox->droppedTotal(), 3u);
  EXPECT_EQ(seqs(readAll(*outbox, 0, 10)), (std::vector<std::uint64_t>{4, 5, 40}));
  // Not saved at a clean stop: the numbers go on past those reserved, so no
  // number of the run before is used again.
  EXPECT_EQ(outbox->sequences().at(9), 5u + Outbox::kSequenceReserve);
  EXPECT_EQ(outbox->sequences().at(12), 40u + Outbox::kSequenceReserve);
}

TEST_F(OutboxTest, SavedSequenceNumbersGoOnWithoutAGap) {
  {
    auto outbox = open(10);
    std::vector<OutboxMessage> batch{message(9, 1, MessagePriority::kValue),
                                     message(9, 2, MessagePriority::kValue)};
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped));
    ASSERT_TRUE(outbox->saveSequences()) << outbox->lastError();
  }
  auto outbox = open(10);
  EXPECT_EQ(outbox->sequences().at(9), 2u);
  // Beyond the reservation the table is written again.
  std::vector<OutboxMessage> far{message(9, 2 + Outbox::kSequenceReserve + 5, MessagePriority::kValue)};
  std::uint64_t dropped = 0;
  ASSERT_TRUE(outbox->commit(far, {}, dropped));
  outbox.reset();
  EXPECT_EQ(open(10)->sequences().at(9), 7u + 2 * Outbox::kSequenceReserve);
}

// Near the counter's end the reservation stops there: wrapped round, it
// would give numbers already sent to the next run after a crash.
TEST_F(OutboxTest, TheReservationDoesNotWrapAtTheCountersEnd) {
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 10;
  {
    auto outbox = open(10);
    std::vector<OutboxMessage> batch{message(9, last, MessagePriority::kValue)};
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped)) << outbox->lastError();
    EXPECT_EQ(outbox->reserved(9), std::numeric_limits<std::uint64_t>::max());
  }
  EXPECT_EQ(open(10)->sequences().at(9), std::numeric_limits<std::uint64_t>::max());
}

// A message the broker acknowledged before its batch was written leaves no
// row, but its sequence number must survive a restart all the same.
TEST_F(OutboxTest, DeliveredMessagesStoreOnlyTheirSequenceNumber) {
  {
    auto outbox = open(10);
    std::vector<OutboxMessage> batch{message(5, 1, MessagePriority::kValue),
                                     message(5, 2, MessagePriority::kValue),
                                     message(5, 3, MessagePriority::kEvent)};
    batch[0].delivered = true;
    batch[2].delivered = true;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped));
    EXPECT_EQ(batch[0].id, 0);
    EXPECT_NE(batch[1].id, 0);
    EXPECT_EQ(outbox->depth(), 1u);
    ASSERT_TRUE(outbox->saveSequences());
  }
  auto outbox = open(10);
  EXPECT_EQ(seqs(readAll(*outbox, 0, 10)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(outbox->sequences().at(5), 3u);
}

TEST_F(OutboxTest, AnUnwritableFileIsNamed) {
  std::string error;
  EXPECT_FALSE(Outbox::open(folder_.file("no/such/folder/outbox.db"), 10, error));
  EXPECT_EQ(error.rfind("cannot open the MQTT outbox '" + folder_.file("no/such/folder/outbox.db") +
                            "': ",
                        0),
            0u)
      << error;
}

// A file damaged on the disk would hand out fewer messages than it counts:
// it is refused, named, instead.
TEST_F(OutboxTest, ADamagedFileIsRefused) {
  {
    auto outbox = open(1000);
    std::vector<OutboxMessage> batch;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) {
      batch.push_back(message(7, seq, MessagePriority::kValue));
    }
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped)) << outbox->lastError();
  }
  // Past the first pages (the schema), inside the messages' b-tree.
  const std::string path = folder_.file("outbox.db");
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fseek(file, 3 * 4096 + 8, SEEK_SET), 0);
  const std::string garbage(64, '\xA5');
  ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
  std::fclose(file);

  std::string error;
  EXPECT_FALSE(Outbox::open(path, 1000, error));
  EXPECT_EQ(error.rfind("cannot open the MQTT outbox '" + path + "': the file is damaged (", 0),
            0u)
      << error;
}

// A table of the same name from elsewhere: ids that are no row ids, or may
// come back, would leave messages counted but never handed out.
TEST_F(OutboxTest, AForeignOutboxTableIsRefused) {
  // Each text in parentheses: clang takes adjacent literals in a list for a
  // missing comma.
  const char* const tables[] = {
      ("CREATE TABLE outbox (id INTEGER, priority INTEGER NOT NULL, data_id INTEGER NOT NULL,"
       " seq INTEGER NOT NULL, time INTEGER NOT NULL, topic TEXT NOT NULL, payload BLOB NOT NULL,"
       " qos INTEGER NOT NULL, retain INTEGER NOT NULL, props INTEGER NOT NULL)"),
      ("CREATE TABLE outbox (id INTEGER PRIMARY KEY, priority INTEGER NOT NULL,"
       " data_id INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL,"
       " topic TEXT NOT NULL, payload BLOB NOT NULL, qos INTEGER NOT NULL,"
       " retain INTEGER NOT NULL, props INTEGER NOT NULL)"),
      ("CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, priority, data_id, seq, time,"
       " topic, payload, qos, retain, props)"),
  };
  for (const char* table : tables) {
    const std::string path = folder_.file("foreign.db");
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, table, nullptr, nullptr, nullptr), SQLITE_OK) << table;
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(Outbox::open(path, 10, error)) << table;
    EXPECT_EQ(error.rfind("cannot open the MQTT outbox '" + path +
                              "': its outbox table is not this host's (",
                          0),
              0u)
        << error;
  }
}

// A read that stops on a fault says so: handed back as if it were all, the
// rest of the file would wait behind newer messages until a restart.
TEST_F(OutboxTest, AReadThatStopsOnAFaultSaysSo) {
  q816test::FaultyDisk disk;
  // More than SQLite's page cache holds, so that reading from the oldest
  // goes to the disk again after opening.
  constexpr std::uint64_t kMessages = 800;
  std::vector<std::uint64_t> all;
  {
    auto outbox = open(1000, "failing.db");
    std::vector<OutboxMessage> batch;
    for (std::uint64_t seq = 1; seq <= kMessages; ++seq) {
      batch.push_back(message(4, seq, MessagePriority::kValue));
      batch.back().payload.assign(3000, static_cast<char>('a' + seq % 26));  // about a page each
      all.push_back(seq);
    }
    std::uint64_t dropped = 0;
    ASSERT_TRUE(outbox->commit(batch, {}, dropped)) << outbox->lastError();
  }
  auto outbox = open(1000, "failing.db");
  ASSERT_TRUE(outbox);
  for (const int reads : {0, 5, 200}) {
    disk.failReadsAfter(reads);
    std::vector<OutboxMessage> out;
    EXPECT_FALSE(outbox->after(0, kMessages, out)) << reads << " reads";
    disk.healReads();
    EXPECT_NE(outbox->lastError().find("read: "), std::string::npos) << outbox->lastError();
    // What came before the fault is the oldest, in order.
    const std::vector<std::uint64_t> got = seqs(out);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << reads << " reads";
    EXPECT_LT(got.size(), all.size());
  }
  EXPECT_EQ(seqs(readAll(*outbox, 0, kMessages)), all);
}

}  // namespace
