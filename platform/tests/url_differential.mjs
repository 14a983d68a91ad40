// Our URL type against Node's URL (the URL Standard's reading): Node reads every
// input, writes what it makes of each into a record file, and the C++ program
// reads the same inputs through our type and compares, component by component.
//
//   node url_differential.mjs --helper PROGRAM --out FILE [--generate N] [--seed S] [DIR...]
//
// The inputs are N generated ones (fixed seed, default 20260101) and the files of
// each DIR (a fuzz corpus, say), byte for byte. Exits with the program's status:
// 0 only when every input agrees.
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { generateCorpus } from "./url_corpus.mjs";

// The agreement and the causes left out are those of Node 20's URL; an older one
// reads the Standard's earlier text and would disagree for reasons of its own.
if (Number(process.versions.node.split(".")[0]) < 20) {
  console.error(`url differential: needs Node 20 or later, found ${process.version}`);
  process.exit(2);
}

function usage(message) {
  console.error(`url differential: ${message}`);
  console.error("usage: node url_differential.mjs --helper PROGRAM --out FILE [--generate N] [--seed S] [DIR...]");
  process.exit(2);
}

const options = { generate: 0, seed: 20260101, dirs: [] };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const value = () => {
    if (i + 1 >= args.length) usage(`${args[i]} needs a value`);
    return args[++i];
  };
  if (args[i] === "--helper") options.helper = value();
  else if (args[i] === "--out") options.out = value();
  else if (args[i] === "--generate") options.generate = Number(value());
  else if (args[i] === "--seed") options.seed = Number(value());
  else if (args[i].startsWith("--")) usage(`unknown option ${args[i]}`);
  else options.dirs.push(args[i]);
}
if (!options.helper || !options.out) usage("--helper and --out are needed");
if (!Number.isInteger(options.generate) || options.generate < 0) usage("--generate takes a count");

const inputs = generateCorpus(options.seed, options.generate);
const sources = [`${inputs.length} generated (seed ${options.seed})`];
for (const dir of options.dirs) {
  const files = readdirSync(dir).filter((f) => statSync(join(dir, f)).isFile());
  if (files.length === 0) usage(`no inputs in ${dir}`);
  for (const f of files) inputs.push(readFileSync(join(dir, f)));
  sources.push(`${files.length} from ${dir}`);
}

// The bytes as a browser decodes them: each ill-formed sequence is U+FFFD, a BOM stays.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
const FIELDS = ["href", "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash",
  "origin"];

// What Node made of the inputs, by kind: the generated corpus must reach each.
const SPECIAL = new Set(["http:", "https:", "ws:", "wss:", "ftp:"]);
const kinds = new Map();
const count = (kind) => kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
function tally(input, url) {
  const text = input.toString("latin1");
  if (/[\t\n\r]/.test(text)) count("input with tabs or line breaks");
  if (/[\x80-\xff]/.test(text)) count("input with non-ASCII bytes");
  if (!url) {
    count("failure");
    return;
  }
  const special = SPECIAL.has(url.protocol);
  count(special ? "special scheme" : url.protocol === "file:" ? "file" : "other scheme");
  const authority = url.href.startsWith(url.protocol + "//");
  if (!authority) count("no host");
  else if (url.hostname === "") count("empty host");
  else if (url.hostname.startsWith("[")) count("IPv6 host");
  else if (!special && url.protocol !== "file:") count("opaque host");
  else if (/^[0-9.]+$/.test(url.hostname)) count("IPv4 host");
  else if (url.hostname.includes("xn--")) count("IDNA domain");
  else count("ASCII domain");
  if (url.username || url.password) count("credentials");
  if (url.port) count("port");
  if (!authority && !url.pathname.startsWith("/")) count("opaque path");
  if (url.pathname.includes("%")) count("percent-encoded path");
  if (url.href.includes("?")) count("query");
  if (url.href.includes("#")) count("fragment");
}

const chunks = [];
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
const field = (bytes) => {
  chunks.push(u32(bytes.length), bytes);
};
for (const input of inputs) {
  field(input);
  let url = null;
  try {
    url = new URL(decoder.decode(input));
  } catch {
    url = null;
  }
  tally(input, url);
  chunks.push(Buffer.from([url ? 1 : 0]));
  if (url) for (const name of FIELDS) field(Buffer.from(url[name], "utf8"));
}
writeFileSync(options.out, Buffer.concat(chunks));
console.log(`url differential: Node ${process.version} read ${inputs.length} inputs: ${sources.join(", ")}`);
const KINDS = ["input with tabs or line breaks", "input with non-ASCII bytes", "failure", "special scheme", "file",
  "other scheme", "no host", "empty host", "IPv6 host", "opaque host", "IPv4 host", "IDNA domain", "ASCII domain",
  "credentials", "port", "opaque path", "percent-encoded path", "query", "fragment"];
console.log(`  by kind: ${KINDS.map((kind) => `${kind} ${kinds.get(kind) ?? 0}`).join(", ")}`);
const missing = KINDS.filter((kind) => !kinds.has(kind));
if (options.generate > 0 && missing.length > 0) {
  console.error(`url differential: the generated corpus reaches no ${missing.join(", no ")}`);
  process.exit(1);
}

const run = spawnSync(options.helper, [options.out], { stdio: "inherit" });
if (run.error) {
  console.error(`url differential: ${options.helper} did not run: ${run.error.message}`);
  process.exit(2);
}
process.exit(run.status ?? 2);
