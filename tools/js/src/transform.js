// Transform host for code steps: sucrase strips TypeScript, acorn checks the result as a plain script.
// Bundled at build time and evaluated once per JavaScriptCore context; the host calls
// globalThis.twCompile(source) and reads the JSON text it returns.
import { transform } from "sucrase";
import { parse } from "acorn";

function lineOf(error) {
  return error && error.loc && typeof error.loc.line === "number" ? error.loc.line : 0;
}

function stripPosition(message) {
  // sucrase and acorn append " (line:column)"; the host reports the line itself.
  return String(message).replace(/ \(\d+:\d+\)$/, "");
}

function topLevel(program) {
  const out = [];
  for (const node of program.body) {
    if (node.type === "FunctionDeclaration") {
      out.push({ kind: "function", name: node.id ? node.id.name : "", async: !!node.async,
        generator: !!node.generator });
    } else if (node.type === "VariableDeclaration") {
      const names = [];
      for (const d of node.declarations) if (d.id.type === "Identifier") names.push(d.id.name);
      out.push({ kind: node.kind, names });
    } else {
      out.push({ kind: "other" });
    }
  }
  return out;
}

globalThis.twCompile = function twCompile(source) {
  let code;
  try {
    code = transform(String(source), {
      transforms: ["typescript"],
      disableESTransforms: true,
      keepUnusedImports: true,
    }).code;
  } catch (e) {
    return JSON.stringify({ transformError: stripPosition(e && e.message), line: lineOf(e) });
  }
  let program;
  try {
    program = parse(code, { ecmaVersion: "latest", sourceType: "script" });
  } catch (e) {
    return JSON.stringify({ parseError: String(e && e.message) });
  }
  return JSON.stringify({ code, statements: topLevel(program) });
};
