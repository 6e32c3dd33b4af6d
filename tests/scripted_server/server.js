// An SSH server for the tests, scripted to do what OpenSSH's sshd will not.
// usage: node server.js <address> <host key file> <scenario> <log file>
'use strict';
const fs = require('fs');
const net = require('net');
const { Server } = require('ssh2');

const [address, keyFile, scenario, logFile] = process.argv.slice(2);
const log = (line) => fs.appendFileSync(logFile, line + '\n');

// Text that the server sends before its identification line.
const before = {
  'preident-ok': 'Welcome\r\nto the controller\r\n',
  'preident-overflow': ('x'.repeat(48) + '\r\n').repeat(6),
  'preident-longline': 'y'.repeat(300) + '\r\n',
}[scenario] || '';

let lastSocket = null;  // the raw TCP connection of the latest client
const sockets = [];     // every SSH client's, in the order they spoke

// The first connection's end, as a controller that resets or closes an idle session does it.
const endFirst = () => {
  if (scenario.startsWith('first-reset')) sockets[0].resetAndDestroy();
  else sockets[0].end();
  log('first connection ended');
};

const ssh = new Server({ hostKeys: [fs.readFileSync(keyFile)] }, (client) => {
  client.on('error', () => {});
  client.on('authentication', (ctx) => {
    if (scenario === 'kbd-two-prompts') {
      // Network equipment's own login: keyboard-interactive only, asking two things at once.
      if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive']);
      return ctx.prompt([{ prompt: 'Password: ', echo: false }, { prompt: 'Token: ', echo: false }],
                        (answers) => {
                          log('answers: ' + JSON.stringify(answers));
                          ctx.reject();
                        });
    }
    if (scenario === 'kbd-repeat') {
      // Keyboard-interactive only: a round with no prompt, then "Password: " after every answer.
      if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive']);
      const ask = (prompts) => ctx.prompt(prompts, (answers) => {
        log('answers: ' + JSON.stringify(answers));
        ask([{ prompt: 'Password: ', echo: false }]);
      });
      return ask([]);
    }
    if (scenario === 'disconnect-at-once') {
      // The controller's last word and the end of the connection, in one write.
      client._protocol.disconnect(2);
      return lastSocket.end();
    }
    if (scenario.endsWith('-at-login') && ctx.method === 'password' && sockets.length > 1) {
      // The second login: the first connection ends while it is under way.
      endFirst();
      return setTimeout(() => ctx.accept(), 300);
    }
    if (ctx.method === 'password' && ctx.password === 'pw') return ctx.accept();
    ctx.reject(['password']);
  });
  client.on('ready', () => {
    if (scenario === 'forward-out') {
      client.forwardOut('127.0.0.1', 1, '127.0.0.1', 2, (err) => {
        log('controller-opened channel: ' + (err ? 'refused reason ' + err.reason : 'accepted'));
      });
    }
    client.on('session', (accept) => {
      const session = accept();
      session.on('exec', (acceptExec, rejectExec, info) => {
        log('exec ' + info.command);
        const channelId = session._chanInfo.outgoing.id;  // the client's number for this channel
        if (scenario === 'exec-refused') return rejectExec();
        if (scenario === 'refused-then-gone') {
          // The refusal, the channel's close and the end of the connection, at once.
          rejectExec();
          client._protocol.channelClose(channelId);
          return lastSocket.end();
        }
        if (scenario === 'refuse-display' && info.command.startsWith('more ')) {
          // Refused and left open; the output that follows on it comes late, when the client has
          // long given the channel up and runs its next command.
          rejectExec();
          setTimeout(() => {
            client._protocol.channelData(channelId, Buffer.from('late output\n'));
            client._protocol.channelEOF(channelId);
            client._protocol.channelClose(channelId);
          }, 150);
          return;
        }
        if (scenario === 'close-instead') {
          // No answer to the request: the channel is closed instead.
          return client._protocol.channelClose(channelId);
        }
        const stream = acceptExec();
        if (scenario === 'no-exit-report') {
          stream.write('partial');
          return stream.end();
        }
        if (scenario === 'signal-message') {
          stream.write('x');
          stream.exit('KILL', false, 'out of memory');
          return stream.end();
        }
        if (scenario === 'hostile-signal') {
          // The reason a controller gives, with what would act on the operator's terminal.
          stream.exit('KILL', false, '\x1b]0;owned\x07\x1b[2J\rforged \u202egnp.exe');
          return stream.end();
        }
        if (scenario === 'refuse-display' && info.command.startsWith('delete ')) {
          // Answers after the late output of the refused channel has arrived.
          return setTimeout(() => {
            stream.write('deleted\n');
            stream.exit(0);
            stream.end();
          }, 400);
        }
        stream.write('ok\n');
        stream.exit(0);
        stream.end();
        // The display on the second connection is over; the first one ends a little later.
        if (scenario.startsWith('first-') && !scenario.endsWith('-at-login') &&
            info.command.startsWith('more ') && sockets.length > 1) {
          setTimeout(endFirst, 300);
        }
        // Everything of the command, and then the end of the TCP connection, at once.
        if (scenario === 'all-at-once') lastSocket.end();
      });
    });
  });
});

const listener = net.createServer((socket) => {
  socket.on('error', () => {});
  lastSocket = socket;
  socket.once('data', () => sockets.push(socket));  // a client: the readiness probe sends nothing
  if (before) socket.write(before);
  ssh.injectSocket(socket);
});
listener.listen(22, address, () => log('listening'));
