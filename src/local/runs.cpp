// Runs: start, the worker and its loop, checkpoints, resume and stop. A step becomes durable in
// one transaction with its output and, for a write step, the copy of what it wrote.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/token.h"
#include "engine/code/code.h"
#include "engine/inputs.h"
#include "engine/net/model.h"
#include "local/credentials.h"
#include "local/history_part.h"
#include "local/runs_part.h"

namespace tw::local {

namespace {

const char* const kNeedCredentials = "需要填写工作流凭证，补齐后可继续本次运行。";
const char* const kVaultUnreadable =
    "暂时无法访问系统凭证库，请在「凭证管理」解锁工作区，然后继续本次运行。";
const char* const kVaultLocked = "工作区凭证需要授权，请解锁工作区后继续本次运行";
const char* const kSaveFailed = "无法保存进度，请检查本地磁盘。";
const char* const kFormInputGone = "为保护填写内容，本次参数未保存。请在「重试」中确认启动参数。";
const char* const kMailNotEnabled = "本次运行未启用邮件发送";
const char* const kMailPending = "上次邮件发送结果待确认，请在 Mail 的已发送和发件箱中核对";

// Threads for run workers, kept for a while after their run so that runs started back to back
// do not each pay for a new thread and its stack. There is no cap: every run still gets a
// thread of its own at once. Never destroyed, since idle threads may outlive every store.
class WorkerThreads {
 public:
  static WorkerThreads& shared() {
    static WorkerThreads* threads = new WorkerThreads;
    return *threads;
  }

  // Runs `task` on an idle thread, or on a new one. Throws like startDetachedThread.
  void run(std::function<void()> task) {
    {
      std::unique_lock lock(mu_);
      if (idle_ > 0) {
        --idle_;  // that thread is now taken, even before it wakes
        tasks_.push_back(std::move(task));
        lock.unlock();
        wake_.notify_one();  // after the unlock: the thread wakes to a free mutex
        return;
      }
    }
    startDetachedThread([this, first = std::move(task)]() mutable {
      first();
      first = nullptr;
      serve();
    });
  }

 private:
  static constexpr auto kIdleFor = std::chrono::seconds(20);

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      if (!wake_.wait_for(lock, kIdleFor, [&] { return !tasks_.empty(); })) {
        --idle_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever it holds goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;  // threads waiting, less those already handed a task
};

bool isFormFill(std::string_view kind) {
  return kind == engine::kKindFillPlaywright || kind == engine::kKindFillDesktop;
}

// Distinct credential IDs named by the steps, in step order.
std::vector<std::string> namedCredentials(const std::vector<engine::Node>& nodes) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!n.credential.empty() && seen.insert(n.credential).second) ids.push_back(n.credential);
  }
  return ids;
}

// The log message of a step that finished without a message of its own.
std::string successMessage(const engine::Node& node, const std::string& next) {
  const std::string& k = node.kind;
  if (k == engine::kKindCode) return "已完成计算";
  if (k == engine::kKindBranch) {
    return next == node.whenTrue ? "条件成立，沿「是」继续" : "条件不成立，沿「否」继续";
  }
  if (k == engine::kKindHTTPJSON) return "已使用授权凭证读取 JSON";
  if (k == engine::kKindReadJSON) return "已读取 " + node.path;
  if (k == engine::kKindModelJSON) return "模型已完成评估";
  if (k == engine::kKindReadArxiv) return "已从 arXiv 读取最新论文";
  if (k == engine::kKindPublicJSON) return "已读取公开项目数据";
  if (isFormFill(k)) return "已填写并回读核对目标控件";
  if (k == engine::kKindListDirectory) return "已列出所选目录的文件";
  if (k == engine::kKindListDownloads) return "已按大小排列下载文件";
  if (k == engine::kKindWriteJSON || k == engine::kKindWriteMarkdown) return "已写入 " + node.path;
  return "流程执行完成";
}

Result<local::Run> decodeRun(std::string_view body) {
  local::Run r;
  if (auto st = json::decode(body, r); !st) return fail(st.error());
  return r;
}

}  // namespace

bool runStopped(std::string_view status) {
  return status == kRunFailed || status == kRunInterrupted || status == kRunWaitingCredentials;
}

bool canEditEntry(const local::Run& r) {
  if (r.nodes.empty() || r.current != r.nodes.front().id || r.writing || r.mailPending) {
    return false;
  }
  if (r.status != kRunFailed && r.status != kRunInterrupted) return false;
  for (const auto& s : r.steps) {
    if (s.status != kStepFailed || s.nodeId != r.current) return false;
  }
  return true;
}

std::string writingNote(bool writing) {
  return writing
             ? "上次写入的结果尚未确认。继续时会核对文件；若内容不同，将用本次结果重新写入该文件。"
             : "已保留完成的步骤。可以稍后继续，也可以结束本次运行。";
}

// ---- reading and saving ----

Run unreadableRun(std::string id, std::string workflowId, std::int64_t version,
                  std::string status, bool ignored, std::string updatedAt) {
  Run r;
  r.id = std::move(id);
  r.workflowId = std::move(workflowId);
  r.version = version;
  r.status = std::move(status);
  r.ignored = ignored;
  r.updatedAt = std::move(updatedAt);
  r.error = std::string(kUnreadableRunNote);
  r.output = json::RawJson{"null"};
  r.unreadable = true;
  return r;
}

namespace {

// The stand-in of a row recorded as unreadable.
Run recordedStandIn(const Stmt& row) {
  return unreadableRun(row.text(0), row.text(1), row.int64(6), row.text(3), row.int64(4) != 0,
                       row.text(5));
}

}  // namespace

std::string runRowBody(const Stmt& row) {
  if (row.isNull(3)) return row.text(2);
  return json::encode(recordedStandIn(row));
}

Result<local::Run> RunsPart::readRow(const Stmt& row) {
  if (!row.isNull(3)) return recordedStandIn(row);
  auto decoded = decodeRun(row.text(2));
  if (decoded) return std::move(*decoded);
  return markUnreadable(row, decoded.error());
}

Result<local::Run> RunsPart::markUnreadable(const Stmt& row, const Error& why) {
  const std::string id = row.text(0);
  const std::string at = stamp();
  auto added = TRY(core.db.run(
      "INSERT INTO unreadable_runs (run, status, ignored, updated_at) VALUES (?, ?, 0, ?) "
      "ON CONFLICT(run) DO NOTHING",
      id, kRunFailed, at));
  if (added == 1) {
    logLine("无法读取运行 " + id + " 的记录，已按失败显示并保留原始记录: " + why.message());
    core.bump();
  }
  // The row was read as readable, so its version column is not filled in.
  Stmt version = TRY(core.db.prepare(
      "SELECT json_extract(body, '$.version') FROM runs "
      "WHERE id = ? AND json_type(body, '$.version') = 'integer'",
      id));
  const std::int64_t v = TRY(version.step()) ? version.int64(0) : 0;
  return unreadableRun(id, row.text(1), v, std::string(kRunFailed), false, at);
}

Result<local::Run> RunsPart::run(const std::string& runId) {
  Stmt st = TRY(core.db.prepare(std::string("SELECT ") + std::string(kRunRowColumns) + " FROM " +
                                    std::string(kRunRowSource) +
                                    " JOIN workflows w ON w.id = r.flow WHERE r.id = ?",
                                runId));
  if (!TRY(st.step())) return fail(ErrNotFound);
  return readRow(st);
}

Result<std::vector<local::Run>> RunsPart::queryRuns(Stmt& query) {
  std::vector<local::Run> out;
  while (TRY(query.step())) out.push_back(TRY(readRow(query)));
  return out;
}

Result<std::vector<local::Run>> RunsPart::runs(const std::string& workflowId) {
  const std::string select = std::string("SELECT ") + std::string(kRunRowColumns) + " FROM " +
                             std::string(kRunRowSource);
  Stmt st = TRY(workflowId.empty()
                    ? core.db.prepare(select + " ORDER BY r.rowid DESC")
                    : core.db.prepare(select + " WHERE r.flow = ? ORDER BY r.rowid DESC",
                                      workflowId));
  return queryRuns(st);
}

std::string RunsPart::encodeBody(local::Run& r) {
  r.updatedAt = stamp();
  std::string phase = std::move(r.modelPhase);  // a view's phase is never stored
  r.modelPhase.clear();
  std::string body = json::encode(r);
  r.modelPhase = std::move(phase);
  return body;
}

Status RunsPart::writeBody(const local::Run& r, std::string_view body) {
  // The row almost always exists: a plain update is cheaper than an upsert.
  if (TRY(core.db.run("UPDATE runs SET body = ?2 WHERE id = ?1", r.id, body)) == 1) return ok();
  TRY(core.db.run("INSERT INTO runs (id, flow, body) VALUES (?, ?, ?)", r.id, r.workflowId, body));
  return ok();
}

Status RunsPart::saveRun(local::Run& r) {
  return writeBody(r, encodeBody(r));
}

Status RunsPart::save(local::Run& r) {
  auto st = saveRun(r);
  core.bump();
  return st;
}

Status RunsPart::saveOwn(local::Run& r) {
  const std::string body = encodeBody(r);
  std::lock_guard lock(core.mu);
  auto st = writeBody(r, body);
  core.bump();
  return st;
}

Result<engine::Workflow> RunsPart::loadRevision(const std::string& flow, std::int64_t version) {
  Stmt st = TRY(
      core.db.prepare("SELECT body FROM revisions WHERE flow = ? AND version = ?", flow, version));
  if (!TRY(st.step())) return fail(ErrNotFound);
  return engine::decodeWorkflow(st.text(0));
}

// ---- starting ----

Result<local::Run> RunsPart::StartManual(const std::string& workflowId, const ManualStart& start) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());
  std::int64_t published = 0;
  {
    Stmt st = TRY(core.db.prepare("SELECT published FROM workflows WHERE id = ?", workflowId));
    if (!TRY(st.step())) return fail(ErrNotFound);
    published = st.int64(0);
  }
  if (published == 0 || (start.version != 0 && start.version != published)) {
    return fail(ErrConflict);
  }
  local::Run r = TRY(
      startLocked(tx, workflowId, published, json::encode(start), kSourceManual, start.sendMail));
  TRY_STATUS(tx.commit());
  dispatchLocked(r);
  return r;
}

Result<local::Run> RunsPart::startLocked(Tx& tx, const std::string& flow, std::int64_t version,
                                         const std::string& raw, std::string_view source,
                                         bool manualMail) {
  if (core.closed) return fail(ErrConflict);
  engine::Workflow w = TRY(loadRevision(flow, version));
  if (w.nodes.empty()) return fail(ErrInvalid.detail("工作流没有步骤"));
  auto first = initialInput(raw, source, w);
  if (!first) return fail(ErrInvalid.detail(first.error().message()));

  local::Run r;
  r.id = Token().substr(0, 24);
  r.workflowId = flow;
  r.version = version;
  r.source = std::string(source);
  r.manualMail = manualMail;
  r.status = std::string(kRunRunning);
  r.current = w.nodes.front().id;
  r.updatedAt = stamp();
  r.nodes = w.nodes;
  r.output = std::move(*first);

  if (source == kSourceManual) TRY_STATUS(history.rememberManualInputs(tx, r, w));

  if (isFormFill(w.nodes.front().kind)) {
    if (source != kSourceManual && source != kSourceSchedule && source != kSourceWebhook) {
      return fail(ErrInvalid.detail("不支持的填表触发方式"));
    }
    r.formInput = std::move(r.output);
    r.output = json::RawJson{"null"};
  }

  TRY_STATUS(checkRequiredCredentials(r, namedCredentials(r.nodes)));

  std::string body = json::encode(r);
  TRY(core.db.run("INSERT INTO runs (id, flow, body) VALUES (?, ?, ?)", r.id, r.workflowId,
                  std::string_view(body)));
  return r;
}

Result<json::RawJson> RunsPart::initialInput(const std::string& raw, std::string_view source,
                                             const engine::Workflow& w) {
  ManualStart start;
  engine::InputValues given;
  if (source == kSourceManual || source == kSourceAgent) {
    TRY_STATUS(json::decode(raw, start));
    given = start.inputs;
  } else if ((source == kSourceWebhook && !w.inputs.empty()) ||
             (source == kSourceSchedule && !raw.empty())) {
    if (!json::decode(raw, given)) return fail("触发参数需要 JSON 对象");
  }

  const engine::Node& first = w.nodes.front();
  const bool directoryStep = first.kind == engine::kKindListDirectory;
  if (directoryStep) {
    if (source != kSourceManual || start.directory.empty() || start.directory[0] != '/') {
      return fail("请在运行时选择目录");
    }
  } else if (!start.directory.empty()) {
    return fail("此工作流没有目录选择步骤");
  }

  if (source == kSourceWebhook && w.inputs.empty()) {
    // The request body itself, unchanged; it must still be one JSON value, since it becomes
    // part of the stored run body.
    if (raw.empty()) return json::RawJson{"null"};
    TRY(json::parseTree(raw));
    return json::RawJson{raw};
  }

  engine::InputValues resolved = TRY(engine::ResolveInputs(w, given));
  if (directoryStep) {
    std::string out = "{\"directory\":" + json::quote(start.directory) +
                      ",\"parameters\":" + json::encode(resolved) + "}";
    return json::RawJson{std::move(out)};
  }
  if (!resolved.empty()) return json::RawJson{json::encode(resolved)};
  return json::RawJson{"null"};
}

// ---- credentials ----

Status RunsPart::checkRequiredCredentials(local::Run& r, const std::vector<std::string>& ids) {
  r.missingCredentials.clear();
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    auto ready = credentials.credentialReady(id);
    if (!ready) {
      r.status = std::string(kRunInterrupted);
      r.needsWorkspaceUnlock = ready.error().is(ErrVaultUnavailable);
      r.error = kVaultUnreadable;
      return ok();
    }
    if (!*ready) missing.push_back(id);
  }
  if (!missing.empty()) {
    r.status = std::string(kRunWaitingCredentials);
    r.error = kNeedCredentials;
    r.missingCredentials = std::move(missing);
  }
  return ok();
}

// ---- dispatch and the worker ----

void RunsPart::dispatchLocked(const local::Run& r) {
  core.bump();
  if (r.status != kRunRunning) return;
  auto wc = Context::background().withCancel();
  const std::uint64_t serial = ++core.workerSerial;
  RunWorker& w = core.workers[r.id];  // replaces any earlier worker of this run
  w = RunWorker{};
  w.cancel = wc.cancel;
  w.formInput = r.formInput;
  w.serial = serial;
  core.wg.add();
  try {
    local::Run stored = r;
    stored.formInput = json::RawJson{};  // handed over in the worker entry only
    stored.modelPhase.clear();
    WorkerThreads::shared().run([this, ctx = wc.ctx, run = std::move(stored), serial]() mutable {
      runWorker(ctx, std::move(run), serial);
    });
  } catch (const std::exception& e) {
    // No thread: the run stays as stored (running) until the next open repairs it; say so.
    core.workers.erase(r.id);
    core.wg.done();
    logLine("保存运行 " + r.id + " 失败: " + e.what());
  }
}

void RunsPart::runWorker(Context ctx, local::Run stored, std::uint64_t serial) {
  const std::string runId = stored.id;
  Status result = process(ctx, std::move(stored), serial);
  std::function<void()> cancel;
  bool ended = false;
  {
    std::lock_guard lock(core.mu);
    auto it = core.workers.find(runId);
    if (it == core.workers.end() || it->second.serial != serial) {
      // A newer worker took over this run.
    } else {
      cancel = std::move(it->second.cancel);
      core.workers.erase(it);
      ended = true;
      if (!result) {
        logLine("保存运行 " + runId + " 失败: " + result.error().message());
        auto stored = run(runId);
        if (stored && stored->status == kRunRunning) {
          stored->status = std::string(kRunInterrupted);
          stored->error = std::string(kSaveFailed) + writingNote(stored->writing);
          if (auto st = save(*stored); !st) {
            logLine("保存恢复提示失败: " + st.error().message());
          }
        } else if (!stored) {
          logLine("保存恢复提示失败: " + stored.error().message());
        }
      }
    }
  }
  // Waiters wake to a free mutex; the store lives until wg.done below.
  if (ended) core.workerEnded.notify_all();
  if (cancel) cancel();
  core.wg.done();
}

Status RunsPart::process(const Context& ctx, local::Run r, std::uint64_t serial) {
  std::map<std::string, const engine::Node*> byId;
  for (const auto& n : r.nodes) byId.emplace(n.id, &n);
  // A worker started now, and the code compiled now, are ready by the time a code step needs them.
  if (r.status == kRunRunning) {
    std::vector<std::string> code;
    for (const auto& n : r.nodes)
      if (n.kind == engine::kKindCode && !n.code.empty()) code.push_back(n.code);
    if (!code.empty()) engine::prepareCodeWorker(std::move(code));
  }

  for (;;) {
    if (r.status != kRunRunning) return ok();
    if (ctx.done()) break;
    auto found = byId.find(r.current);
    if (found == byId.end()) return fail("执行记录引用未知节点 " + r.current);
    const engine::Node& node = *found->second;
    const bool writes = stepWritesFile(node);
    const bool recheck = r.writing && writes;

    if (writes && !r.writing) {
      // Announced before the file is touched: after a crash the file is checked, not trusted.
      r.writing = true;
      TRY_STATUS(saveOwn(r));
    }

    Result<StepDone> done = [&]() -> Result<StepDone> {
      if (recheck && stepEngine.fileMatches(node, core.folder, r.output)) {
        return StepDone{r.output, node.next, "已核对上次写入的 " + node.path + "，内容一致"};
      }
      return executeNode(ctx, r, node, serial);
    }();

    if (!done) {
      const Error& err = done.error();
      const bool credentialed = !node.credential.empty();
      if (ctx.done()) {
        r.status = std::string(kRunInterrupted);
        r.error = writingNote(r.writing);
      } else if (credentialed && err.is(ErrVaultUnavailable)) {
        r.status = std::string(kRunInterrupted);
        if (err.is(ErrVaultLocked)) {
          r.error = kVaultLocked;
          r.needsWorkspaceUnlock = true;
        } else {
          r.error = err.message();
        }
      } else if (credentialed && err.is(ErrCredentialMissing)) {
        r.status = std::string(kRunWaitingCredentials);
        r.error = kNeedCredentials;
        r.missingCredentials = {node.credential};
      } else {
        r.status = std::string(kRunFailed);
        r.error = err.message();
        r.writing = false;
        r.steps.push_back(Step{node.id, std::string(kStepFailed), err.message(), stamp()});
      }
      return saveOwn(r);
    }

    r.output = std::move(done->output);
    r.current = done->next;
    r.writing = false;
    r.steps.push_back(
        Step{node.id, std::string(done->skipped ? kStepSkipped : kStepSucceeded),
             done->message.empty() ? successMessage(node, done->next) : std::move(done->message),
             stamp()});
    if (r.current.empty()) r.status = std::string(kRunSucceeded);
    // Everything but the transaction itself is done before taking the mutex.
    auto rows = prepareCheckpoint(r, node);
    std::lock_guard lock(core.mu);
    TRY_STATUS(commitCheckpoint(r, node, rows));
  }

  r.status = std::string(kRunInterrupted);
  r.error = writingNote(r.writing);
  return saveOwn(r);
}

Result<StepDone> RunsPart::executeNode(const Context& ctx, local::Run& r, const engine::Node& node,
                                       std::uint64_t serial) {
  const std::string& kind = node.kind;
  if (isFormFill(kind)) {
    json::RawJson input;
    {
      std::lock_guard lock(core.mu);  // the input is used once: taken out of the worker
      auto it = core.workers.find(r.id);
      if (it != core.workers.end() && it->second.serial == serial) {
        input = std::move(it->second.formInput);
        it->second.formInput = json::RawJson{};
      }
    }
    if (input.empty()) return fail(kFormInputGone);
    return storeStep(ctx, r, node, input);
  }
  if (kind == engine::kKindSendScheduledMail) {
    const bool sends = r.source == kSourceSchedule || (r.source == kSourceManual && r.manualMail);
    if (!sends) return StepDone{r.output, node.next, kMailNotEnabled, true};
    // A hand-over whose outcome was never confirmed may have sent the mail: never again.
    if (r.mailPending) return fail(kMailPending);
    return storeStep(ctx, r, node, {});
  }
  if (kind == engine::kKindHTTPJSON || kind == engine::kKindModelJSON) {
    return storeStep(ctx, r, node, {});
  }
  return stepEngine.execute(ctx, core.folder, r.output, node);
}

// Steps that need the store's credentials (credentialed fetch, model call). Mail and form-fill
// hand-overs are not in this build yet; they fail like any step error, so the run can be resumed
// once they exist.
Result<StepDone> RunsPart::storeStep(const Context& ctx, local::Run& r, const engine::Node& node,
                                     const json::RawJson& formInput) {
  (void)r;
  (void)formInput;
  if (node.kind == engine::kKindHTTPJSON) {
    // The secret goes to the fetch hook only; its errors keep their kinds so that the run
    // waits for a missing credential or for an unlock.
    CredentialSecret cred = TRY(credentials.CredentialValue(node.credential));
    json::RawJson out = TRY(core.fetchCredentialJSON(
        ctx, node.url, cred.spec.origin, cred.spec.header, cred.spec.scheme, cred.secret));
    return StepDone{std::move(out), node.next};
  }
  if (node.kind == engine::kKindModelJSON) {
    CredentialSecret cred = TRY(credentials.CredentialValue(node.credential));
    if (cred.spec.scheme != "model") return fail(ErrCredentialMissing);
    // The board shows the request's phase; a phase only moves forward, and only for this step.
    const auto setPhase = [this, &r, &node](std::string_view phase) {
      std::lock_guard lock(core.mu);
      auto it = core.workers.find(r.id);
      if (it == core.workers.end()) return;
      RunWorker& w = it->second;
      if (w.modelNode != node.id || w.modelPhase == phase || w.modelPhase == "responding") return;
      w.modelPhase = std::string(phase);
      core.bump();
    };
    {
      std::lock_guard lock(core.mu);
      if (auto it = core.workers.find(r.id); it != core.workers.end()) {
        it->second.modelNode = node.id;
        it->second.modelPhase = "connecting";
      }
      core.bump();
    }
    auto out = engine::CallModel(ctx, cred.secret, node.prompt, r.output, setPhase);
    {
      std::lock_guard lock(core.mu);
      if (auto it = core.workers.find(r.id); it != core.workers.end()) {
        it->second.modelNode.clear();
        it->second.modelPhase.clear();
      }
    }
    if (!out) return fail(out.error());
    return StepDone{std::move(*out), node.next};
  }
  return fail("此版本尚不能执行「" + node.kind + "」步骤");
}

Result<RunsPart::CheckpointRows> RunsPart::prepareCheckpoint(local::Run& r,
                                                             const engine::Node& node) {
  CheckpointRows rows;
  if (stepWritesFile(node)) {
    rows.contents = TRY(stepEngine.fileContents(node, r.output));
    if (std::find(r.files.begin(), r.files.end(), node.path) == r.files.end()) {
      r.files.push_back(node.path);
    }
  }
  rows.body = encodeBody(r);
  return rows;
}

Status RunsPart::commitCheckpoint(const local::Run& r, const engine::Node& node,
                                  const Result<CheckpointRows>& rows) {
  BumpOnReturn bump{core};
  if (!rows) return fail(rows.error());
  Tx tx = TRY(core.db.begin());
  TRY(core.db.run("INSERT INTO step_outputs (run, node, body) VALUES (?, ?, ?) "
                  "ON CONFLICT(run, node) DO UPDATE SET body = excluded.body",
                  r.id, node.id,
                  r.output.empty() ? std::string_view("null") : std::string_view(r.output.text)));
  if (rows->contents) {
    TRY(core.db.run("INSERT INTO artifacts (run, name, body) VALUES (?, ?, ?) "
                    "ON CONFLICT(run, name) DO UPDATE SET body = excluded.body",
                    r.id, node.path, std::string_view(*rows->contents)));
  }
  TRY_STATUS(writeBody(r, rows->body));
  return tx.commit();
}

Status RunsPart::checkpoint(local::Run& r, const engine::Node& node) {
  return commitCheckpoint(r, node, prepareCheckpoint(r, node));
}

// ---- resume and stop ----

Result<local::Run> RunsPart::Resume(const std::string& runId) {
  return resume(runId, nullptr, "");
}

Result<local::Run> RunsPart::resume(const std::string& runId, const ManualStart* start,
                                    const std::string& updatedAt) {
  std::lock_guard lock(core.mu);
  local::Run r = TRY(run(runId));
  if (core.closed) return fail(ErrConflict);
  if (!runStopped(r.status) || r.unreadable) return fail(ErrConflict);

  std::optional<engine::Workflow> w;
  if (start) {
    if (!canEditEntry(r) || updatedAt != r.updatedAt) return fail(ErrConflict);
    w = TRY(loadRevision(r.workflowId, r.version));
    if (w->inputs.empty() && w->nodes.front().kind != engine::kKindListDirectory) {
      return fail(ErrInvalid);
    }
    auto first = initialInput(json::encode(*start), kSourceManual, *w);
    if (!first) return fail(ErrInvalid.detail(first.error().message()));
    if (isFormFill(w->nodes.front().kind)) {
      r.formInput = std::move(*first);
    } else {
      r.output = std::move(*first);
    }
    if (r.source == kSourceManual) r.manualMail = start->sendMail;
  }

  r.status = std::string(kRunRunning);
  r.ignored = false;
  r.needsWorkspaceUnlock = false;
  r.error.clear();
  TRY_STATUS(checkRequiredCredentials(
      r, r.steps.empty() ? namedCredentials(r.nodes) : r.missingCredentials));

  if (start && r.source == kSourceManual) {
    auto stored = [&]() -> Status {
      Tx tx = TRY(core.db.begin());
      TRY_STATUS(history.rememberManualInputs(tx, r, *w));
      TRY_STATUS(saveRun(r));
      return tx.commit();
    }();
    core.bump();
    TRY_STATUS(stored);
  } else {
    TRY_STATUS(save(r));
  }
  dispatchLocked(r);
  return r;
}

Result<local::Run> RunsPart::Stop(const std::string& runId, const std::string& expectedStatus) {
  std::lock_guard lock(core.mu);
  local::Run r = TRY(run(runId));
  if (r.status != expectedStatus) return fail(ErrConflict);
  if (r.status == kRunRunning) {
    if (auto it = core.workers.find(runId); it != core.workers.end() && it->second.cancel) {
      it->second.cancel();
    }
    return r;
  }
  if (!runStopped(r.status)) return fail(ErrConflict);
  if (core.closed) return fail(ErrConflict);
  if (r.unreadable) {
    // The stored body stays as it is; the run ends in its unreadable_runs row.
    r.status = std::string(kRunEnded);
    r.ignored = false;
    r.updatedAt = stamp();
    auto ended = core.db.run(
        "INSERT INTO unreadable_runs (run, status, ignored, updated_at) VALUES (?, ?, 0, ?) "
        "ON CONFLICT(run) DO UPDATE SET status = excluded.status, ignored = 0, "
        "updated_at = excluded.updated_at",
        r.id, r.status, r.updatedAt);
    core.bump();
    if (!ended) return fail(ended.error());
    return r;
  }
  r.status = std::string(kRunEnded);
  r.missingCredentials.clear();
  r.ignored = false;
  r.error.clear();
  TRY_STATUS(save(r));
  return r;
}

}  // namespace tw::local
