// The design preview.
#include "agent/preview.h"

#include <algorithm>

#include "local/catalog.h"

namespace tw::agent {

DesignPreview describe(const engine::Workflow& w) {
  using namespace engine;
  DesignPreview p;
  p.triggerNotes = TriggerNotes(w);
  p.permissions = Capabilities(w);
  p.inputs = w.inputs;
  p.steps.reserve(w.nodes.size());
  for (const auto& n : w.nodes) p.steps.push_back(n.name);

  const std::string_view first = w.nodes.empty() ? std::string_view() : w.nodes.front().kind;
  const bool directory = first == kKindListDirectory;
  const bool hasInputs = !w.inputs.empty();
  const bool hasFile =
      std::ranges::any_of(w.inputs, [](const RunField& f) { return f.type == kFieldFile; });

  p.manualStart = "点击运行后直接开始";
  if (!directory && hasInputs) p.manualStart = "确认本次运行选项后开始";
  if (directory)
    p.manualStart = hasInputs ? "填写本次运行选项并选择目录后开始"
                              : "点击运行后选择目录，取消选择不会创建运行记录";
  if (!directory && hasFile) p.manualStart = "打开运行表单，按字段选择文件后开始";
  if (!directory && !hasInputs) {
    auto manual = p.triggerNotes.find(std::string(kTriggerManual));
    if (manual != p.triggerNotes.end() && !manual->second.empty())
      p.manualStart = "确认本次运行选项后开始";
  }

  if (w.schedule) {
    p.scheduledStart = "每天 " + w.schedule->time + " (" + w.schedule->timezone + ") 自动开始";
    if (hasInputs) p.scheduledStart += "，使用 inputs 中的默认值";
  }

  // Any published definition can get a webhook address, except one that starts with the picker.
  if (!directory) {
    p.webhookStart = "发布后可在详情页生成 Webhook 地址，由调用方 POST JSON";
    if (hasInputs) p.webhookStart += "，按字段校验并补入默认值";
  }

  if (hasInputs && (first == kKindHTTPJSON || first == kKindReadJSON || first == kKindReadArxiv ||
                    first == kKindPublicJSON)) {
    p.feedback.push_back(
        "首个数据源会用查询结果替换输入。这些运行选项不会自动传给数据源或下游；请重新检查参数是否实"
        "际生效。");
  } else if (first == kKindListDownloads) {
    p.feedback.push_back(
        "此设计固定列出 Downloads。若用户说的是运行时指定目录，请改用手动 "
        "list_directory，无需询问路径。");
  }
  return p;
}

Result<DesignPreview> Preview(const engine::Workflow& w) {
  TRY_STATUS(local::ValidateDraftDefinition(w));
  return describe(w);
}

}  // namespace tw::agent
