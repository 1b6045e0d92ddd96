// One poll round: eighteen exchanges, each response copied into its region.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "device/poll_table.h"
#include "device/q816_305c2.h"

namespace {

void sendStepCommand(PMBusProtocol& device, const q816::PollStep& row) {
  const auto group = static_cast<unsigned char>(row.group);
  const auto command = static_cast<unsigned char>(row.command);
  if (row.info.present) {
    const unsigned char info = row.info.byte;
    device.write_pmbus_cmd(group, command, &info, 1);
  } else {
    device.write_pmbus_cmd(group, command);
  }
}

}  // namespace

int Q816_305C2::RefreshStatus() {
  Generic::RefreshStatus();
  // The record is not cleared: each region keeps its bytes until its step
  // overwrites them.
  pollStep_ = q816::kFirstStep;
  sendStepCommand(*this, *q816::findStep(q816::kFirstStep));
  return 1;
}

int Q816_305C2::process_payload() {
  const q816::PollStep* row = q816::findStep(pollStep_.load());
  if (row == nullptr) {
    return 1;  // no poll step awaited: a control exchange owns pollStep_
  }
  // The length field counts two units per payload byte; an odd one loses its
  // last half. Only the step decides the region, not the response's codes.
  const std::size_t count = std::min<std::size_t>(currentResponse_->length / 2u, row->size);
  auto* region = reinterpret_cast<unsigned char*>(&data_) + row->offset;
  std::memcpy(region, currentResponse_->payload, count);

  if (row->step == q816::kLastStep) {
    RoundDone();
    return 0;
  }
  // A control code may have taken the exchange since the step was read: it
  // wins, and the poll sequence sends nothing more.
  const int next = row->step + 1;
  if (!handOverStep(row->step, next)) {
    return 1;
  }
  sendStepCommand(*this, *q816::findStep(next));
  return 1;
}
