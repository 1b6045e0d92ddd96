// The MQTT outbox over any file left on the disk (a crash, a full card, an
// older host), then one commit and a reopen.
//
// Input:  selector  dataId  database bytes…
//   selector bits 0-2: the limit, 1 … 8 messages
//            bit 3:    the new message is a state (kept longer), else a value
//            bit 4:    the oldest message is acknowledged in the same commit
//            bit 5:    a clean stop (the sequence numbers saved) before the reopen
//
// The file is one of the memory files (memory_files.h): the outbox opens it
// by path as in use, with its write-ahead log and the log's shared-memory
// index, and no input costs a system call.
//
// An outbox that cannot be opened says so in one error naming the file. An
// open one counts the rows it holds, hands them out in id order, and after a
// commit: the new message has an id above every other, reads back as it was
// sent unless dropped, the outbox holds no more than its limit unless only
// messages of no known priority are left, and a refused commit changes
// nothing. Reopened, the file gives the same depth and drop count, and
// sequence numbers no lower than before (the same after a clean stop).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/memory_files.h"
#include "smdhost/runtime/outbox.h"

namespace {

using q816fuzz::check;
using smd::runtime::MessagePriority;
using smd::runtime::Outbox;
using smd::runtime::OutboxMessage;

constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();

const std::string& scratchPath() { return q816fuzz::scratchDatabase("outbox"); }

// The input's database as the file the reader opens; none for no bytes.
void writeImage(const std::uint8_t* bytes, std::size_t size) {
  q816fuzz::putMemoryDatabase(scratchPath(), bytes, size);
}

// An opened outbox reads to its end: a read that stops short would leave
// messages behind newer ones.
std::vector<OutboxMessage> everything(Outbox& outbox) {
  std::vector<OutboxMessage> out;
  check(outbox.after(kFirst, std::numeric_limits<std::size_t>::max() / 2, out),
        "an opened outbox could not be read to its end");
  return out;
}

bool sameMessage(const OutboxMessage& a, const OutboxMessage& b) {
  return a.id == b.id && a.priority == b.priority && a.dataId == b.dataId && a.seq == b.seq &&
         a.time == b.time && a.topic == b.topic && a.payload == b.payload && a.qos == b.qos &&
         a.retain == b.retain && a.userProperties == b.userProperties;
}

bool known(MessagePriority p) { return p == MessagePriority::kValue || p == MessagePriority::kEvent; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  q816fuzz::useSqliteHeap();
  q816fuzz::useMemoryFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  const std::uint8_t dataId = in.u8();
  std::size_t count = 0;
  const std::uint8_t* image = in.view(in.left(), count);
  writeImage(image, count);

  const std::size_t limit = 1 + (selector & 7u);
  std::string error;
  std::unique_ptr<Outbox> outbox = Outbox::open(scratchPath(), limit, error);
  if (!outbox) {
    const std::string prefix = "cannot open the MQTT outbox '" + scratchPath() + "': ";
    check(error.compare(0, prefix.size(), prefix) == 0 && error.size() > prefix.size(),
          "a refused outbox does not name its file and the reason");
    return 0;
  }

  const std::vector<OutboxMessage> before = everything(*outbox);
  check(before.size() == outbox->depth(), "the depth is not the number of rows");
  std::int64_t highest = kFirst;
  for (const OutboxMessage& m : before) {
    check(m.id > highest, "messages out of id order");
    highest = m.id;
  }
  const std::uint64_t droppedBefore = outbox->droppedTotal();

  std::vector<OutboxMessage> added(1);
  OutboxMessage& sent = added[0];
  sent.priority = (selector & 8) != 0 ? MessagePriority::kEvent : MessagePriority::kValue;
  sent.dataId = 1000u + dataId;
  sent.seq = outbox->sequences().count(sent.dataId) != 0 ? outbox->sequences().at(sent.dataId) + 1
                                                          : 1;
  sent.time = 1766049115;
  sent.topic = "smd/1001/values";
  sent.payload = std::string("{\"v\":1}\0tail", 12);
  sent.qos = 1;
  std::vector<std::int64_t> acknowledged;
  if ((selector & 0x10) != 0 && !before.empty()) acknowledged.push_back(before.front().id);

  std::uint64_t dropped = 0;
  const bool committed = outbox->commit(added, acknowledged, dropped);
  const std::vector<OutboxMessage> after = everything(*outbox);
  check(after.size() == outbox->depth(), "after a commit the depth is not the number of rows");
  if (!committed) {
    check(!outbox->lastError().empty(), "a refused commit without an error");
    check(dropped == 0 && added[0].id == 0, "a refused commit reports a drop or an id");
    check(after.size() == before.size() && outbox->droppedTotal() == droppedBefore,
          "a refused commit changed the outbox");
    for (std::size_t i = 0; i < after.size(); ++i) {
      check(sameMessage(after[i], before[i]), "a refused commit changed a message");
    }
    return 0;
  }
  check(before.empty() || added[0].id > highest, "a new message's id is not above the others");
  check(outbox->droppedTotal() == droppedBefore + dropped, "the drop count does not add up");
  check(after.size() + dropped + acknowledged.size() == before.size() + 1,
        "rows appeared or went missing");
  std::size_t knownLeft = 0;
  for (const OutboxMessage& m : after) {
    if (known(m.priority)) ++knownLeft;
    if (m.id == added[0].id) check(sameMessage(m, added[0]), "a message reads back changed");
  }
  check(after.size() <= limit || knownLeft == 0, "more messages than the limit are kept");

  // The file tells the same on the next start: the sequence numbers exactly
  // after a clean stop (saved), else numbers no lower (reserved ahead), so
  // that no number is used twice.
  const bool clean = (selector & 0x20) != 0;
  check(!clean || outbox->saveSequences(), "the sequence numbers could not be saved");
  const std::size_t depth = outbox->depth();
  const std::uint64_t droppedTotal = outbox->droppedTotal();
  const auto sequences = outbox->sequences();
  outbox.reset();
  std::unique_ptr<Outbox> again = Outbox::open(scratchPath(), limit, error);
  check(again != nullptr, "an outbox that committed cannot be opened again");
  check(again->depth() == depth && again->droppedTotal() == droppedTotal,
        "reopened, the outbox has another depth or drop count");
  if (clean) {
    check(again->sequences() == sequences, "reopened after a clean stop, other sequence numbers");
  }
  for (const auto& [device, last] : sequences) {
    const auto found = again->sequences().find(device);
    check(found != again->sequences().end() && found->second >= last,
          "reopened, a sequence number may be used again");
  }
  return 0;
}
