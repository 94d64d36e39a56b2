// A real MCP client against the local tool endpoint: the SDK connects over
// streamable HTTP with the run's token, lists the tools and calls "echo";
// then a client with a wrong token must be refused. Prints what it saw as
// one JSON object.
//   node mcp_sdk_client.mjs <endpoint address> <token>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);

function transport(bearer) {
  return new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
}

const client = new Client({ name: "dunmir-test", version: "1.0.0" });
await client.connect(transport(token));
const listed = await client.listTools();
const call = await client.callTool({ name: "echo", arguments: { text: "from the sdk" } });
await client.close();

let unauthorized = false;
try {
  const stranger = new Client({ name: "stranger", version: "1.0.0" });
  await stranger.connect(transport("0".repeat(32)));
} catch {
  unauthorized = true;
}

process.stdout.write(
  JSON.stringify({
    tools: listed.tools.map((t) => t.name),
    call: { content: call.content, isError: call.isError },
    unauthorized,
  }),
);
