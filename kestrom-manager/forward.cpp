#include "kestrom-manager/forward.h"

#include <fmt/format.h>

#include "kestrom-manager/resolve.h"

namespace kestrom::manager {
namespace {

std::string StageErrorText(const socketResolution& r, task::ExchangeStage stage,
                           std::string_view detail) {
  if (stage == task::ExchangeStage::kDial) {
    return fmt::format(
        "{} (stage=dial channel={} socketPath={} discoverySource={} "
        "discoveryPath={}): {}",
        task::StageSummary(stage), r.channel, r.socketPath, r.discoverySource, r.discoveryPath,
        detail);
  }
  return fmt::format("{} (stage={} channel={} socketPath={}): {}", task::StageSummary(stage),
                     task::StageName(stage), r.channel, r.socketPath, detail);
}

}  // namespace

ForwardFunc forwardFunc = Forward;

Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err) {
  KESTROM_TRY_ASSIGN(auto resolution, resolveFunc());
  const socketResolution& r = resolution;

  task::ExchangeHooks hooks;
  hooks.dial = [&r]() -> Result<UnixConn> {
    if (!r.dial) return Fail("no dial function");
    return r.dial();
  };
  hooks.error_text = [&r](task::ExchangeStage stage, std::string_view detail) {
    return StageErrorText(r, stage, detail);
  };
  return task::RunExchange(argv, out, err, hooks);
}

}  // namespace kestrom::manager
