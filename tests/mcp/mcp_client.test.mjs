// `kestrom-lr mcp` driven by the official TypeScript client over its stdio transport: both
// protocol versions, every tool's schema checked by a JSON Schema 2020-12 validator and against
// the command tree, a whole mission played through the tools against the task-service
// simulator, and the official inspector listing the tools.
//
// KESTROM_LR_BIN and KESTROM_SIM_BIN name the programs (ctest sets them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';

const LR = process.env.KESTROM_LR_BIN;
const SIM = process.env.KESTROM_SIM_BIN;
assert.ok(LR && fs.existsSync(LR), 'KESTROM_LR_BIN must name the kestrom-lr binary');
assert.ok(SIM && fs.existsSync(SIM), 'KESTROM_SIM_BIN must name the task-service simulator');

const here = path.dirname(fileURLToPath(import.meta.url));

// A private world: HOME, a git workspace with an identity, nothing inherited that steers the
// programs (test mode, channels, session variables).
function sandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrom-mcp-'));
  const home = path.join(root, 'home');
  const ws = path.join(root, 'workspace');
  fs.mkdirSync(home);
  fs.mkdirSync(ws);
  const env = { PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: '1', TMPDIR: root };
  const git = (...args) => execFileSync('git', args, { cwd: ws, env, stdio: 'pipe' });
  git('-c', 'init.defaultBranch=main', 'init', '-q', '.');
  git('config', 'user.name', 'MCP Test');
  git('config', 'user.email', 'mcp@test.invalid');
  git('config', 'commit.gpgsign', 'false');
  fs.writeFileSync(path.join(ws, 'README.md'), '# greet\n');
  // Clients still open when a test fails are closed here, so their servers end with the test.
  const clients = [];
  const cleanup = async () => {
    for (const client of clients) await client.close().catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  };
  return { root, home, ws, env, clients, cleanup };
}

// The client sends the newest version it knows; an older one is asked for by rewriting its
// initialize request on the way out.
function withRequestedVersion(transport, version) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (version && message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: version } };
    }
    return send(message, options);
  };
  // The client hands the version the server settled on to its transport.
  transport.setProtocolVersion = (settled) => (transport.negotiatedVersion = settled);
  return transport;
}

async function connect(box, { version, args = [], env = {} } = {}) {
  const transport = withRequestedVersion(
    new StdioClientTransport({
      command: LR,
      args: ['mcp', ...args],
      env: { ...box.env, ...env },
      cwd: box.ws,
      stderr: 'pipe',
    }),
    version,
  );
  const client = new Client({ name: 'kestrom-mcp-test', version: '1.0.0' });
  box.clients.push(client);
  await client.connect(transport);
  return { client, transport };
}

// The commands of the tree as the program itself completes them: leaves by group.
function commandTree(box) {
  const complete = (...words) =>
    execFileSync(LR, ['__complete', ...words], { env: box.env, encoding: 'utf8' })
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => line.split('\t')[0]);
  const groups = {};
  for (const name of complete('')) {
    const children = complete(name, '');
    if (children.length > 0 && !children[0].startsWith('-')) groups[name] = children;
  }
  return { groups, flags: (group, leaf) => complete(group, leaf, '--') };
}

test('both protocol versions are negotiated and every tool schema is valid 2020-12', async () => {
  const box = sandbox();
  try {
    for (const version of ['2025-06-18', '2025-11-25']) {
      const { client, transport } = await connect(box, { version });
      assert.equal(transport.negotiatedVersion, version);
      const info = client.getServerVersion();
      const expected = execFileSync(LR, ['version'], { env: box.env, encoding: 'utf8' }).trim();
      assert.equal(info.name, 'kestrom-lr');
      assert.equal(info.version, expected);
      assert.ok(client.getServerCapabilities().tools, 'tools capability');

      const { tools } = await client.listTools();
      assert.ok(tools.length > 0);
      const ajv = new Ajv2020({ strict: true, allErrors: true });
      for (const tool of tools) {
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
        assert.doesNotThrow(() => ajv.compile(tool.inputSchema), `input schema of ${tool.name}`);
        if (tool.outputSchema) {
          assert.doesNotThrow(() => ajv.compile(tool.outputSchema), `output of ${tool.name}`);
        }
        assert.ok(tool.description.length > 0, tool.name);
      }
      for (const name of ['mission_next', 'mission_status', 'milestone_status']) {
        assert.ok(tools.find((t) => t.name === name).outputSchema, `${name} has an outputSchema`);
      }
      const transition = tools.find((t) => t.name === 'milestone_transition');
      assert.deepEqual(transition.inputSchema.required, ['milestone_id', 'to']);
      assert.ok(transition.inputSchema.properties.to.enum.includes('VERIFYING'));
      assert.ok(transition.inputSchema.properties.phase.enum.includes('test'));
      const report = tools.find((t) => t.name === 'mission_report');
      assert.deepEqual(report.inputSchema.properties.format.enum, ['html', 'markdown']);
      await client.close();
    }
  } finally {
    await box.cleanup();
  }
});

test('every command an agent drives has its tool, made from its flags', async () => {
  const box = sandbox();
  try {
    const tree = commandTree(box);
    const { client } = await connect(box);
    const { tools } = await client.listTools();
    const byName = new Map(tools.map((t) => [t.name, t]));
    let expected = 0;
    for (const group of ['mission', 'milestone', 'gate', 'message']) {
      assert.ok(tree.groups[group], `the tree has the ${group} group`);
      for (const leaf of tree.groups[group]) {
        const name = `${group}_${leaf}`.replaceAll('-', '_');
        const tool = byName.get(name);
        assert.ok(tool, `${group} ${leaf} has the tool ${name}`);
        expected++;
        const properties = tree
          .flags(group, leaf)
          .map((flag) => flag.slice(2))
          .filter((flag) => flag !== 'help' && flag !== 'json')
          .map((flag) => (flag === 'brief' ? 'detail' : flag.replaceAll('-', '_')))
          .sort();
        assert.deepEqual(Object.keys(tool.inputSchema.properties).sort(), properties, name);
      }
    }
    // Nothing for people at a terminal: help, completion, doctor, context, version, mcp.
    assert.equal(tools.length, expected);
    for (const tool of tools) {
      assert.ok(!/^(mcp|help|completion|doctor|version|context)/.test(tool.name), tool.name);
    }
    await client.close();
  } finally {
    await box.cleanup();
  }
});

// The simulator as the desktop app; resolves once it has written its discovery file.
async function startSim(box, args) {
  const discovery = path.join(box.root, 'task-ipc.json');
  const sim = spawn(
    SIM,
    ['--discovery-file', discovery, '--lr-agent-session', 'lr-mcp-agent', ...args],
    { env: box.env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let out = '';
  let log = '';
  sim.stderr.on('data', (chunk) => (log += chunk));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`simulator did not start: ${log}`)), 10000);
    sim.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('export KESTROM_TASK_DISCOVERY_FILE=')) {
        clearTimeout(timer);
        resolve();
      }
    });
    sim.on('exit', () => reject(new Error(`simulator exited: ${log}`)));
  });
  return { discovery, stop: () => sim.kill('SIGKILL'), log: () => log };
}

const PLAN = `# Mission plan: greet

A greeting library in three steps: the core, a command, the documentation.
`;
const MILESTONES = [
  { name: 'Core greeting', description: 'greet(name)', complexity: 'low' },
  {
    name: 'Command line',
    description: 'a greet command',
    complexity: 'medium',
    depends_on: [0],
    verifiers: ['test', 'review'],
  },
  { name: 'Documentation', description: 'README', complexity: 'low', depends_on: [1], verifiers: ['review'] },
];

test('the LR Agent drives a 3-milestone mission to COMPLETED with mission_next alone', async () => {
  const box = sandbox();
  const sim = await startSim(box, ['--fail-first-test', '1', '--model', 'mcp-model']);
  try {
    const { client } = await connect(box, { env: { KESTROM_TASK_DISCOVERY_FILE: sim.discovery } });
    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result.content)}`);
      assert.ok(result.content.length > 0 && result.content[0].type === 'text');
      return result.structuredContent;
    };
    const created = await call('mission_create', {
      description: 'Build greet, a tiny greeting library',
      lr_agent_session_id: 'lr-mcp-agent',
      workspace: box.ws,
    });
    const missionId = created.mission_id;
    const nextTool = (await client.listTools()).tools.find((t) => t.name === 'mission_next');
    const nextHasDetail = 'detail' in nextTool.inputSchema.properties;

    const decisions = [];
    const recorded = [];
    for (let step = 0; ; step++) {
      assert.ok(step < 200, `no end after 200 steps: ${decisions.join(' ')}`);
      let next = await call('mission_next', { mission_id: missionId });
      // Where mission_next has a brief form, the full one says what the brief leaves out.
      const lacking =
        !['done', 'failed', 'wait'].includes(next.decision) &&
        (!next.tool || (next.decision === 'record' && typeof next.child_message !== 'string'));
      if (lacking && nextHasDetail) next = await call('mission_next', { mission_id: missionId, detail: true });
      decisions.push(next.decision);
      if (next.decision === 'done' || next.decision === 'failed') break;
      if (next.decision === 'wait') {
        await new Promise((resolve) => setTimeout(resolve, 500));
        continue;
      }
      assert.ok(next.tool, `step ${step} (${next.decision}) names a tool`);
      const args = { ...next.tool.arguments };
      if (next.decision === 'write-plan') {
        fs.writeFileSync(next.files.mission_plan, PLAN);
        fs.writeFileSync(next.files.milestones, JSON.stringify(MILESTONES, null, 2));
      }
      if (next.decision === 'record') {
        const verdicts = [...(next.child_message ?? '').matchAll(/RESULT: (passed|failed)/g)];
        assert.ok(verdicts.length > 0, `the child reported a verdict: ${next.child_message}`);
        const verdict = verdicts[verdicts.length - 1][1];
        for (const [key, value] of Object.entries(args)) {
          if (value === '<passed|failed>') args[key] = verdict;
        }
        recorded.push(verdict);
      }
      await call(next.tool.name, args);
    }
    assert.equal(decisions.at(-1), 'done', decisions.join(' '));
    assert.ok(recorded.includes('failed'), `one test round failed: ${recorded.join(' ')}`);

    const status = await call('mission_status', { mission_id: missionId });
    assert.equal(status.mission.state, 'COMPLETED');
    assert.equal(status.milestones.length, 3);
    for (const m of status.milestones) assert.equal(m.state, 'COMPLETED');
    const full = await call('milestone_status', { milestone_id: status.milestones[0].milestone_id });
    assert.equal(full.state, 'COMPLETED');
    assert.equal(full.fix_attempts, 1);
    const log = execFileSync('git', ['log', '--format=%s'], { cwd: box.ws, env: box.env, encoding: 'utf8' });
    assert.match(log, /^M3: Documentation\nM2: Command line\nM1: Core greeting\n/);

    // The mission the session worked on has its three resources.
    const { resources } = await client.listResources();
    const base = `kestrom://mission/${missionId}/`;
    assert.deepEqual(resources.map((r) => r.uri).sort(), [`${base}events`, `${base}report.md`, `${base}status`]);
    const read = async (uri) => (await client.readResource({ uri })).contents[0];
    const report = await read(`${base}report.md`);
    assert.equal(report.mimeType, 'text/markdown');
    assert.match(report.text, /^# Mission report: /);
    const brief = JSON.parse((await read(`${base}status`)).text);
    assert.equal(brief.mission.state, 'COMPLETED');
    const events = JSON.parse((await read(`${base}events`)).text);
    assert.ok(events.events.some((e) => e.event_type === 'milestone.state_changed'));
    await assert.rejects(client.readResource({ uri: 'kestrom://mission/mis_none/status' }), /-32002/);
    await client.close();
  } finally {
    sim.stop();
    await box.cleanup();
  }
});

test('progress notifications arrive while a call runs, when asked for', async () => {
  const box = sandbox();
  // A listener that accepts the task request and never answers: the command waits.
  const net = await import('node:net');
  const socketPath = path.join(box.root, 'task.sock');
  const held = [];
  const server = net.createServer((socket) => held.push(socket));
  await new Promise((resolve) => server.listen(socketPath, resolve));
  const discovery = path.join(box.root, 'discovery.json');
  fs.writeFileSync(discovery, JSON.stringify({ socketPath }));
  try {
    const { client } = await connect(box, {
      args: ['--timeout', '3'],
      env: { KESTROM_TASK_DISCOVERY_FILE: discovery },
    });
    const progress = [];
    const result = await client.callTool(
      { name: 'message_list', arguments: { task_id: 't1' } },
      undefined,
      { onprogress: (p) => progress.push(p), timeout: 20000 },
    );
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /did not finish within 3 s/);
    assert.ok(progress.length >= 1, 'at least one progress notification');
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);
    await client.close();
  } finally {
    for (const socket of held) socket.destroy();
    server.close();
    await box.cleanup();
  }
});

test('the official inspector lists the tools', async () => {
  const box = sandbox();
  try {
    // The inspector finds its own package.json relative to the working directory.
    const inspectorDir = path.join(here, 'node_modules/@modelcontextprotocol/inspector-cli/build');
    const out = execFileSync(process.execPath, ['index.js', '--method', 'tools/list', LR, 'mcp'], {
      cwd: inspectorDir,
      env: box.env,
      encoding: 'utf8',
      timeout: 60000,
    });
    const names = JSON.parse(out).tools.map((t) => t.name);
    assert.ok(names.includes('mission_next'));
    assert.ok(names.includes('milestone_transition'));
  } finally {
    await box.cleanup();
  }
});
