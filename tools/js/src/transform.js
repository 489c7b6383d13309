// Transform host for code steps: sucrase strips TypeScript, acorn checks the result as a plain script.
// Bundled at build time and evaluated once per JavaScriptCore context; the host calls
// globalThis.twCompile(source) and reads the JSON text it returns.
// Only the pieces of sucrase that the TypeScript transform uses: its option checker alone costs
// a good part of the bundle's start-up and checks nothing for our fixed options.
import { parse as sucraseParse } from "sucrase/dist/esm/parser/index.js";
import { HelperManager } from "sucrase/dist/esm/HelperManager.js";
import NameManager from "sucrase/dist/esm/NameManager.js";
import TokenProcessor from "sucrase/dist/esm/TokenProcessor.js";
import RootTransformer from "sucrase/dist/esm/transformers/RootTransformer.js";
import { parse } from "acorn";

const OPTIONS = { transforms: ["typescript"], disableESTransforms: true, keepUnusedImports: true };

// sucrase's transform() for OPTIONS: no imports transform, and with unused imports kept no
// import pruning, so the context is the parse, the name and helper managers and the tokens.
function transform(source) {
  const file = sucraseParse(source, false, true, false);
  const nameManager = new NameManager(source, file.tokens);
  const helperManager = new HelperManager(nameManager);
  const tokenProcessor = new TokenProcessor(source, file.tokens, false, true, helperManager);
  const context = { tokenProcessor, scopes: file.scopes, nameManager, importProcessor: null,
    helperManager };
  return new RootTransformer(context, OPTIONS.transforms, false, OPTIONS).transform();
}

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

// Nested calls of the author's functions are counted, so that the depth limit is a number of
// calls as promised rather than whatever the engine's stack happens to hold. Each function body
// is wrapped to count itself in and out; the counter lives in the host's wrapper.
const MAX_CALL_DEPTH = 1024;
const COUNTER = "__twCallDepth";
const ENTER = `if(++${COUNTER}>${MAX_CALL_DEPTH}){${COUNTER}--;` +
  `throw new RangeError("Maximum call stack size exceeded.")}`;
const LEAVE = `}finally{${COUNTER}--}`;

function isFunction(node) {
  return node.type === "FunctionDeclaration" || node.type === "FunctionExpression" ||
    node.type === "ArrowFunctionExpression";
}

function countCalls(code) {
  // Parentheses kept, so that an arrow's expression body is cut out with them.
  const program = parse(code, { ecmaVersion: "latest", sourceType: "script", preserveParens: true });
  const edits = [];  // { pos, open, order }
  let order = 0;
  const stack = [program];
  while (stack.length) {
    const node = stack.pop();
    if (isFunction(node)) {
      const body = node.body;
      const n = order++;
      if (body.type === "BlockStatement") {
        let at = body.start + 1;
        for (const s of body.body) {
          if (s.type === "ExpressionStatement" && typeof s.directive === "string") at = s.end;
          else break;
        }
        edits.push({ pos: at, open: true, order: n, text: ENTER + "try{" });
        edits.push({ pos: body.end - 1, open: false, order: n, text: LEAVE });
      } else {
        edits.push({ pos: body.start, open: true, order: n, text: "{" + ENTER + "try{return(" });
        edits.push({ pos: body.end, open: false, order: n, text: ")" + LEAVE + "}" });
      }
    }
    for (const key of Object.keys(node)) {
      const v = node[key];
      if (Array.isArray(v)) {
        for (let i = v.length - 1; i >= 0; i--) if (v[i] && typeof v[i].type === "string") stack.push(v[i]);
      } else if (v && typeof v.type === "string") {
        stack.push(v);
      }
    }
  }
  // At one position: outer openings before inner ones, inner closings before outer ones.
  edits.sort((a, b) => a.pos - b.pos || (a.open === b.open ? (a.open ? a.order - b.order : b.order - a.order) : (a.open ? -1 : 1)));
  let out = "";
  let last = 0;
  for (const e of edits) {
    out += code.slice(last, e.pos) + e.text;
    last = e.pos;
  }
  return out + code.slice(last);
}

globalThis.twCompile = function twCompile(source, limitCalls) {
  let code;
  try {
    code = transform(String(source)).code;
  } catch (e) {
    return JSON.stringify({ transformError: stripPosition(e && e.message), line: lineOf(e) });
  }
  let program;
  try {
    program = parse(code, { ecmaVersion: "latest", sourceType: "script" });
  } catch (e) {
    return JSON.stringify({ parseError: String(e && e.message) });
  }
  const answer = { code, statements: topLevel(program) };
  if (limitCalls) answer.code = countCalls(code);
  return JSON.stringify(answer);
};
