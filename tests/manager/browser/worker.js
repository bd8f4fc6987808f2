// Service worker of the test extensions. The browser test calls these functions through the
// DevTools protocol (Runtime.evaluate); each returns plain data for the test to check.
const HOST = 'com.kestrom.manager';
const REFUSAL = '{"ok":false,"error":"extension origin is not allowed"}';

// How one answer compares with the refusal: null when it is exactly the refusal object.
function notTheRefusal(answer) {
  const text = JSON.stringify(answer);
  return text === REFUSAL ? null : 'answer ' + text;
}

// rounds times, width calls at once; returns how many calls there were, how many went wrong and
// the first few of those.
async function inRounds(rounds, width, call) {
  const wrong = [];
  for (let round = 0; round < rounds; round++) {
    const outcomes = await Promise.all(Array.from({length: width}, call));
    for (const outcome of outcomes) {
      if (outcome !== null) wrong.push(outcome);
    }
  }
  return {calls: rounds * width, wrong: wrong.length, examples: wrong.slice(0, 3)};
}

// One-shot messages: each starts a host of its own.
function refusedBySend(rounds, width) {
  return inRounds(rounds, width, () =>
    chrome.runtime.sendNativeMessage(HOST, {hello: 'host'})
      .then(notTheRefusal, (error) => 'error ' + error.message));
}

// A port with a message posted at once, as an extension opening a session would.
function refusedByConnect(rounds, width) {
  return inRounds(rounds, width, () => new Promise((resolve) => {
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((answer) => {
      port.disconnect();
      resolve(notTheRefusal(answer));
    });
    port.onDisconnect.addListener(() => {
      resolve('disconnected: ' + (chrome.runtime.lastError || {}).message);
    });
    port.postMessage({hello: 'host'});
  }));
}

// The allowed extension's long-lived port.
let port = null;
let portClosed = null;
let portMessages = [];

function openPort() {
  port = chrome.runtime.connectNative(HOST);
  portClosed = null;
  portMessages = [];
  port.onMessage.addListener((message) => portMessages.push(message));
  port.onDisconnect.addListener(() => {
    portClosed = (chrome.runtime.lastError || {}).message || 'disconnected';
  });
  return true;
}

function portState() {
  return {open: portClosed === null, closed: portClosed, messages: portMessages.length};
}

// Nested arrays and objects taking turns, depth levels deep.
function nested(depth) {
  let value = 1;
  for (let i = 0; i < depth; i++) value = i % 2 === 0 ? [value] : {k: value};
  return value;
}

function post(kind) {
  const messages = {
    '1 MiB': {data: 'x'.repeat(1 << 20)},
    '10 MiB': {data: 'y'.repeat(10 << 20)},
    '2,000 levels': nested(2000),
  };
  port.postMessage(messages[kind]);
  return portState();
}

function disconnectPort() {
  port.disconnect();
  return true;
}

globalThis.testDriverReady = true;
