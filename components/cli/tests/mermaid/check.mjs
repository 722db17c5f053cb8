// Parses a Mermaid flowchart with the real Mermaid parser and prints
// "nodes N edges M"; prints "error ..." and exits 1 when it does not parse.
//
//   NODE_PATH=<node_modules> node check.mjs FILE
import { JSDOM } from "jsdom";
import { readFileSync } from "node:fs";

const dom = new JSDOM("<!doctype html><html><body></body></html>");
globalThis.window = dom.window;
globalThis.document = dom.window.document;
const { default: mermaid } = await import("mermaid");
mermaid.initialize({ startOnLoad: false });

try {
  const diagram = await mermaid.mermaidAPI.getDiagramFromText(readFileSync(process.argv[2], "utf8"));
  const vertices = diagram.db.getVertices();
  const nodes = vertices instanceof Map ? vertices.size : Object.keys(vertices).length;
  console.log(`nodes ${nodes} edges ${diagram.db.getEdges().length}`);
} catch (error) {
  console.log(`error ${String(error.message).split("\n")[0]}`);
  process.exit(1);
}
