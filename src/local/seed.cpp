// Seeding of a workspace that has never held a workflow: the sample workflow and its input file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "local/catalog.h"
#include "local/catalog_part.h"

namespace tw::local {

const char* const kSampleInventory =
    "[\n"
    "  {\"name\":\"手冲滤纸\",\"stock\":3},\n"
    "  {\"name\":\"玻璃杯\",\"stock\":12},\n"
    "  {\"name\":\"咖啡豆\",\"stock\":2}\n"
    "]\n";

namespace {

const char* const kFilterCode =
    "type Item = { name: string; stock: number };\n"
    "\n"
    "function run(items: Item[]) {\n"
    "  const low = items.filter((item) => item.stock < 5);\n"
    "  return { match: low.length > 0, items: low };\n"
    "}\n";

engine::Node step(std::string id, std::string name, std::string_view kind) {
  engine::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.kind = std::string(kind);
  return n;
}

// Creates the file only when it does not exist yet; an edited copy is kept as it is.
Status writeNewFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ok();
    return fail(errnoError("open " + path, errno));
  }
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError("write " + path, err));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errnoError("close " + path, errno));
  return ok();
}

}  // namespace

engine::Workflow sampleWorkflow() {
  engine::Workflow w;
  w.id = "inventory";
  w.name = "库存补货清单";
  w.description = "找出少于 5 件的商品，更新本地补货清单。库存充足时保存空清单。";
  w.trigger = std::string(engine::kTriggerManual);

  engine::Node read = step("read", "读取库存", engine::kKindReadJSON);
  read.path = "inventory.json";
  read.next = "filter";
  engine::Node filter = step("filter", "筛选低库存", engine::kKindCode);
  filter.code = kFilterCode;
  filter.next = "check";
  engine::Node check = step("check", "需要补货？", engine::kKindBranch);
  check.whenTrue = "write";
  check.whenFalse = "clear";
  engine::Node write = step("write", "保存补货清单", engine::kKindWriteJSON);
  write.path = "restock.json";
  write.next = "done";
  engine::Node clear = step("clear", "保存空清单", engine::kKindWriteJSON);
  clear.path = "restock.json";
  clear.next = "done";
  engine::Node done = step("done", "完成", engine::kKindEnd);
  w.nodes = {read, filter, check, write, clear, done};
  return w;
}

// Opening stage, the last one: only a workspace that has never held a workflow (none live,
// trashed or purged) gets the sample. Saved while the store opens, so the counter stays at 0.
Status CatalogPart::seed() {
  {
    Stmt used =
        TRY(core.db.prepare("SELECT EXISTS (SELECT 1 FROM workflows) OR "
                       "EXISTS (SELECT 1 FROM deleted_workflows) OR "
                       "EXISTS (SELECT 1 FROM workflow_trash)"));
    if (TRY(used.step()) && used.int64(0) != 0) return ok();
  }
  TRY_STATUS(writeNewFile(core.folder + "/inventory.json", kSampleInventory));
  TRY(saveDraft(sampleWorkflow()));
  return ok();
}

}  // namespace tw::local
