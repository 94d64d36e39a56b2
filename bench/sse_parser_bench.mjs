// The reference event-stream parser (npm "eventsource-parser") over a
// recorded stream, fed the way a network read would feed it: byte pieces,
// decoded as UTF-8 across piece boundaries, then parsed into events. Run by
// bench/sse_bench.cpp on the same bytes its own decoders read.
//
//   node sse_parser_bench.mjs <file> <piece bytes> <passes> <split|json>
//
// "split" only cuts events; "json" also parses each event's data as JSON
// (as a client of the stream must). Prints {"bytes","seconds","events"}.
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const [file, pieceArg, passesArg, mode] = process.argv.slice(2);
const bytes = readFileSync(file);
const piece = Number(pieceArg);
const passes = Number(passesArg);
const json = mode === 'json';

function pass() {
  let events = 0;
  const parser = createParser({
    onEvent(e) {
      if (json && e.data !== '[DONE]') JSON.parse(e.data);
      events++;
    },
  });
  const decoder = new TextDecoder('utf-8');
  for (let at = 0; at < bytes.length; at += piece) {
    parser.feed(decoder.decode(bytes.subarray(at, at + piece), { stream: true }));
  }
  parser.feed(decoder.decode());
  return events;
}

pass(); // warm-up, not timed
const start = process.hrtime.bigint();
let events = 0;
for (let i = 0; i < passes; i++) events = pass();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ bytes: bytes.length * passes, seconds, events }));
