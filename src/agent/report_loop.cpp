// The reporting loop: one pass (the actions notice and the reporter check),
// then a wait that the appliance can end early, through the WebSocket
// link's wake-up or, for an agent without the link, the gateway's poll.
#include <algorithm>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/one_shot.h"
#include "agent/settings.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"
#include "sentry/sentry.h"

namespace agent {

using internal::kComponent;

namespace {

// For log lines only; the waits themselves are computed in nanoseconds.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Gives a wait that ended early a failure to return even when the context names no error.
base::Status ContextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail("the wait was cancelled");
}

}  // namespace

// The first failure keeps the plain interval and each further one doubles it, up to the exponent
// cap and `longest`. With 60 s, a longest wait of 300 s and a cap of at least 3, failures 1, 2, 3
// and 4 give 60, 120, 240 and 300 s: at the fourth, 60 is not below 300 / 8 = 37.5.
std::chrono::nanoseconds ReportWait(std::chrono::nanoseconds interval, int failures, std::chrono::nanoseconds longest) {
  if (failures <= 0) return interval;
  const int exponent = std::min(failures - 1, kMaxReportBackoffExponent);
  // Compared before multiplying, so a long interval cannot overflow.
  if (interval >= longest / (1 << exponent)) return longest;
  return std::min(interval * (1 << exponent), longest);
}

void Agent::ReportLoop(const base::Context& ctx) {
  std::chrono::nanoseconds interval =
      opts_.report_interval.count() > 0 ? opts_.report_interval : std::chrono::seconds(config_.interval);
  // Last resort when neither the option nor the configuration gives a positive interval; a zero
  // wait would make the loop spin.
  if (interval.count() <= 0) interval = std::chrono::seconds(config::kMinInterval);
  int failures = 0;
  while (!ctx.Done()) {
    // A pass installed in report_pass_ replaces the built-in cycle, but its result is counted in
    // the same way.
    base::Status st = report_pass_ ? report_pass_->Run(ctx) : RunReportCycle(ctx);
    if (!st) {
      ++failures;
      // One or two failures in a row only lengthen the wait. From the third on, each failure is
      // logged and reported with the current count.
      if (failures >= 3) {
        logger::Warnf("reporting failed {} times in a row: {}", failures, st.error());
        Report(st.error(), {{sentry::kTagComponent, std::string(kComponent)},
                            {sentry::kTagStep, "report_cycle"},
                            {sentry::kTagFailureCount, std::to_string(failures)}});
      }
    } else {
      if (failures > 0) logger::Infof("reporting works again after {} failures", failures);
      failures = 0;
    }
    // A failed wait means that the context ended, and it ends the loop. A wake-up counts as
    // success and leads straight to the next pass.
    if (!WaitForNextReport(ctx, ReportWait(interval, failures, opts_.max_report_wait))) return;
  }
}

base::Status Agent::RunReportCycle(const base::Context& ctx) {
  auto [span, span_ctx] = sentry::StartTransaction(ctx, "agent.report_cycle", "agent.report");
  sentry::SpanFinisher finish(span);
  try {
    logger::Debugf("reporting pass");
    // Comes first, so the actions component gets its notice whatever the reporter check finds.
    NotifyActions();
    if (auto st = CheckReporter(span_ctx); !st) {
      logger::Errorf("reporting pass: {}", st.error());
      Report(st.error(), {{sentry::kTagComponent, std::string(kComponent)}, {sentry::kTagStep, "check_reporter"}});
      return base::FailWrap(st.error(), "reporting pass");
    }
    logger::Debugf("reporting pass done");
  } catch (const std::exception& e) {
    // An unexpected failure is reported, and the pass still counts as done.
    sentry::CapturePanic(fmt::format("reporting pass: {}", e.what()),
                         {{sentry::kTagComponent, std::string(kComponent)}, {sentry::kTagStep, "report_cycle"}});
    logger::Errorf("the reporting pass failed unexpectedly: {}", e.what());
  } catch (...) {
    sentry::CapturePanic("reporting pass: unknown exception",
                         {{sentry::kTagComponent, std::string(kComponent)}, {sentry::kTagStep, "report_cycle"}});
    logger::Errorf("the reporting pass failed unexpectedly");
  }
  // Also reached after a caught exception, so ReportLoop then sets its failure count back to zero
  // and waits the plain interval.
  return base::Ok();
}

void Agent::NotifyActions() {
  // Nothing is sent until there is a server configuration.
  if (!ServerConfig()) return;
  const bool connected = websocket_ && websocket_->IsConnected();
  // Through the link the appliance asked for this pass; without the link
  // the actions component learns of new work only from this notice.
  if (wake_reason_ != kWakeReasonWebSocket && connected) return;
  if (!router_) return;
  // A notice that cannot be delivered is only logged; it does not fail the pass.
  if (auto st = router_->SendToComponent(ipc::kActionsComponent, kTypeCheckActions, base::RawJson()); !st) {
    logger::Debugf("cannot tell the actions component to look for work: {}", st.error());
  }
}

// Fails only when the context has ended. A reporter that is absent or not running gives a warning
// and still counts as success, so it does not lengthen the wait.
base::Status Agent::CheckReporter(const base::Context& ctx) {
  if (ctx.Done()) return ContextError(ctx);
  std::shared_ptr<Component> reporter = registry_ ? registry_->GetComponent(kReporterComponentName) : nullptr;
  if (!reporter) {
    logger::Warnf("the reporter component is not registered");
  } else if (!reporter->Running()) {
    logger::Warnf("the reporter component is not running");
  } else {
    logger::Debugf("the reporter component is running");
  }
  return base::Ok();
}

base::Status Agent::WaitForNextReport(const base::Context& ctx, std::chrono::nanoseconds wait) {
  // The reason must outlive the pass it started, because NotifyActions reads it there; it is
  // cleared only when the next wait begins.
  wake_reason_.clear();
  // The link takes precedence: with a WebSocket client present the gateway is not polled, even
  // while the link is down.
  if (websocket_) return WaitWithWebSocket(ctx, wait);
  if (EnvFlagEnabled()) {
    if (gateway_) return WaitWithGatewayPoll(ctx, wait);
    logger::Warnf("gateway polling is on, but there is no gateway client; waiting {} s", Seconds(wait));
  }
  if (!base::SleepFor(ctx, wait)) return ContextError(ctx);
  return base::Ok();
}

base::Status Agent::WaitWithWebSocket(const base::Context& ctx, std::chrono::nanoseconds wait) {
  logger::Debugf("next reporting pass in {} s, or at a wake-up through the WebSocket", Seconds(wait));
  // Catches a wake-up that came in during the pass, which would otherwise wait for the end of the
  // first step.
  if (websocket_->TakeWakeUp()) {
    logger::Debugf("a wake-up was pending; reporting at once");
    wake_reason_ = kWakeReasonWebSocket;
    return base::Ok();
  }
  std::chrono::nanoseconds remaining = wait;
  for (;;) {
    const bool connected = websocket_->IsConnected();
    // Chosen afresh for each step, as the link may come or go during the wait. The last step is
    // cut to what remains, so the steps add up to `wait`.
    const auto step = std::min(connected ? opts_.wake_check_connected : opts_.wake_check_disconnected, remaining);
    logger::Debugf("waiting {} s of {} s (WebSocket {})", Seconds(step), Seconds(remaining),
                   connected ? "connected" : "not connected");
    if (!base::SleepFor(ctx, step)) return ContextError(ctx);
    // Looked at before the remaining time, so a wake-up during the last step still sets the
    // reason.
    if (websocket_->TakeWakeUp()) {
      logger::Debugf("woken up through the WebSocket");
      wake_reason_ = kWakeReasonWebSocket;
      return base::Ok();
    }
    remaining -= step;
    if (remaining.count() <= 0) return base::Ok();
  }
}

base::Status Agent::WaitWithGatewayPoll(const base::Context& ctx, std::chrono::nanoseconds wait) {
  auto plain = [&]() -> base::Status {
    if (!base::SleepFor(ctx, wait)) return ContextError(ctx);
    return base::Ok();
  };
  // Without what a poll needs, the wait still runs its full length.
  if (!platform_ || !gateway_) return plain();
  logger::Debugf("next reporting pass in {} s, or at a wake-up from the gateway", Seconds(wait));
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) {
    logger::Warnf("cannot poll the gateway without the agent UUID: {}", uuid.error());
    return plain();
  }
  // With a wait of 60 s and a period of 25 s, the gateway is asked after 25, 50 and 60 s of sleep.
  const auto poll = std::min(wait, opts_.gateway_poll_period);
  std::chrono::nanoseconds remaining = wait;
  while (remaining.count() > 0) {
    const auto step = std::min(poll, remaining);
    logger::Debugf("asking the gateway in {} s ({} s left)", Seconds(step), Seconds(remaining));
    if (!base::SleepFor(ctx, step)) return ContextError(ctx);
    // Derived from ctx, so a poll ends at its own limit or with the agent's context, whichever
    // comes first.
    auto [check_ctx, cancel] = base::WithTimeout(ctx, opts_.gateway_check_timeout);
    auto woken = gateway_->CheckWakeUp(check_ctx, *uuid);
    cancel();
    // Subtracted before the result is looked at, so failed polls use up the wait too and the loop
    // still ends. Time spent in the poll itself is not counted.
    remaining -= step;
    if (!woken) {
      logger::Debugf("gateway poll: {}", woken.error());
      continue;
    }
    if (*woken) {
      logger::Debugf("woken up by the gateway");
      wake_reason_ = kWakeReasonGateway;
      return base::Ok();
    }
  }
  return base::Ok();
}

}  // namespace agent
