// Builds the code-step transform bundle: node bundle.mjs <out.js>
// Like the esbuild command line, plus one source patch that the command line cannot express.
import { readFile } from "node:fs/promises";
import { build } from "esbuild";

// sucrase fills its 64 Ki-entry identifier table one element at a time at load, which the
// engine's interpreter takes about 8 ms for; fill() gives the same table at once.
const identifierLoop = /for \(let i = 128; i < 65536; i\+\+\) \{\s*IS_IDENTIFIER_CHAR\[i\] = 1;\s*\}/;
const patches = {
  name: "patches",
  setup(b) {
    b.onLoad({ filter: /sucrase[\\/]dist[\\/]esm[\\/]parser[\\/]util[\\/]identifier\.js$/ },
      async (args) => {
        const text = await readFile(args.path, "utf8");
        if (!identifierLoop.test(text)) throw new Error(`${args.path}: identifier loop not found`);
        return { contents: text.replace(identifierLoop, "IS_IDENTIFIER_CHAR.fill(1, 128);"), loader: "js" };
      });
  },
};

const out = process.argv[2];
if (!out) throw new Error("usage: node bundle.mjs <out.js>");
await build({
  entryPoints: [new URL("./src/transform.js", import.meta.url).pathname],
  bundle: true, format: "iife", target: "es2020", minify: true, legalComments: "none",
  charset: "ascii", logLevel: "warning", outfile: out, plugins: [patches],
});
