#include "engine/dispatch.h"

#include <optional>

#include "base/quote.h"
#include "engine/code/code.h"
#include "engine/code/wire.h"
#include "engine/file_steps.h"
#include "engine/net/arxiv.h"
#include "engine/net/fetch.h"

namespace tw::engine {

namespace {

// The JSON text without insignificant white space; nullopt when it is not one JSON value.
std::optional<std::string> withoutSpace(std::string_view text) {
  if (!validJSON(text)) return std::nullopt;
  return wire::compactJson(text);
}

struct MarkdownOutput {
  std::optional<std::string> markdown;
};
BOOST_DESCRIBE_STRUCT(MarkdownOutput, (), (markdown))

Result<StepResult> branch(const json::RawJson& input, const json::Tree& tree, const Node& node) {
  const json::Tree* match = tree.kind == json::Tree::Kind::Object ? tree.find("match") : nullptr;
  if (!match || match->kind != json::Tree::Kind::Bool)
    return fail("判断步骤需要包含布尔字段 match 的对象");
  return StepResult{input, match->boolean ? node.whenTrue : node.whenFalse};
}

}  // namespace

Result<StepResult> Execute(const Context& ctx, const std::string& folder,
                           const json::RawJson& input, const Node& node) {
  if (ctx.done()) return fail(ctx.err());
  const json::RawJson in = input.empty() ? json::RawJson{"null"} : input;
  const std::string& kind = node.kind;
  // Only a branch looks inside its input; the others need just the check.
  if (kind == kKindBranch) {
    auto tree = json::parseTree(in.text, json::kMaxValueDepth);
    if (!tree) return fail("输入不是有效 JSON");
    return branch(in, *tree, node);
  }
  if (!validJSON(in.text)) return fail("输入不是有效 JSON");
  if (kind == kKindEnd) return StepResult{in, ""};
  if (kind == kKindCode) {
    auto out = TRY(executeCode(ctx, node.code, in.text));
    return StepResult{json::RawJson{std::move(out)}, node.next};
  }
  if (kind == kKindReadJSON) {
    auto out = TRY(readJSON(folder, node.path));
    return StepResult{std::move(out), node.next};
  }
  if (kind == kKindWriteJSON || kind == kKindWriteMarkdown) {
    auto contents = TRY(FileContents(node, in));
    TRY_STATUS(writeFileBytes(ctx, folder, node.path, contents));
    return StepResult{in, node.next};
  }
  if (kind == kKindListDirectory) {
    auto out = TRY(listSelectedDirectory(ctx, in));
    return StepResult{std::move(out), node.next};
  }
  if (kind == kKindListDownloads) {
    auto out = TRY(listDownloads(ctx));
    return StepResult{std::move(out), node.next};
  }
  if (kind == kKindReadArxiv) {
    auto out =
        TRY(FetchArxiv(ctx, node.categories.value_or(std::vector<std::string>{}), node.limit));
    return StepResult{std::move(out), node.next};
  }
  if (kind == kKindPublicJSON) {
    auto out = TRY(FetchPublicJSON(ctx, node.url));
    return StepResult{std::move(out), node.next};
  }
  if (kind == kKindHTTPJSON || kind == kKindModelJSON)
    return fail("此步骤需要由本机工作区提供已授权的凭证");
  return fail("未知节点类型 " + quoteQ(kind));
}

bool WritesFile(const Node& node) {
  return node.kind == kKindWriteJSON || node.kind == kKindWriteMarkdown;
}

Result<std::string> FileContents(const Node& node, const json::RawJson& output) {
  if (node.kind == kKindWriteJSON) return output.text;
  if (node.kind == kKindWriteMarkdown) {
    MarkdownOutput md;
    auto read = json::decode(output.isNull() ? std::string_view("null") : output.text, md);
    if (!read || !md.markdown) return fail("Markdown 步骤需要包含 markdown 文本的对象");
    return std::move(*md.markdown);
  }
  return fail("此节点无法保存文件");
}

bool MatchesWrittenFile(const Node& node, const std::string& folder, const json::RawJson& output) {
  auto held = readFileBytes(folder, node.path);
  if (!held) return false;
  auto want = FileContents(node, output);
  if (!want) return false;
  if (node.kind == kKindWriteJSON) {
    auto a = withoutSpace(*held);
    auto b = withoutSpace(*want);
    return a && b && *a == *b;
  }
  return *held == *want;
}

}  // namespace tw::engine
