#!/usr/bin/env node
// SMTP server for the e-mail tests and the benchmark, built on the npm package smtp-server,
// with mailparser reading what arrived:
//   smtp-peer.js <plain|starttls|tls> [--key FILE --cert FILE] [--user NAME --password PW]
//                [--reject-rcpt TEXT] [--reject-subject TEXT] [--no-auth] [--quiet]
// Listens on a free port of 127.0.0.1 and prints "listening <port>", and "open" and "closed"
// for every client connection. Per mail it prints
// "mail <JSON>" (envelope, authenticated user, TLS, parsed headers and text); with --quiet
// only "count <n>". A recipient containing the --reject-rcpt text is refused with 550, a mail
// whose subject contains the --reject-subject text with 554 after its data.
// AUTH (PLAIN, LOGIN, CRAM-MD5) is offered but optional (with --no-auth not at all); a wrong
// password gets 535.
'use strict';

const fs = require('fs');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

const args = process.argv.slice(2);
const mode = args[0];
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const user = option('--user', 'studio');
const password = option('--password', 'pw');
const rejectRcpt = option('--reject-rcpt', '');
const rejectSubject = option('--reject-subject', '');
const quiet = args.includes('--quiet');
const noAuth = args.includes('--no-auth');

const tlsOptions = {};
if (mode !== 'plain') {
  tlsOptions.key = fs.readFileSync(option('--key'));
  tlsOptions.cert = fs.readFileSync(option('--cert'));
}

let count = 0;
const server = new SMTPServer({
  ...tlsOptions,
  secure: mode === 'tls',
  hideSTARTTLS: mode === 'plain',
  authOptional: true,
  disabledCommands: noAuth ? ['AUTH'] : [],
  allowInsecureAuth: true,
  authMethods: ['PLAIN', 'LOGIN', 'CRAM-MD5'],
  disableReverseLookup: true,
  logger: false,
  size: 16 * 1024 * 1024,
  onConnect(session, callback) {
    process.stdout.write('open\n');
    callback();
  },
  onClose() {
    process.stdout.write('closed\n');
  },
  onAuth(auth, session, callback) {
    const ok = auth.method === 'CRAM-MD5' ? auth.validatePassword(password) : auth.password === password;
    if (auth.username !== user || !ok) return callback(new Error('Invalid username or password'));
    callback(null, { user: auth.username });
  },
  onRcptTo(address, session, callback) {
    if (rejectRcpt && address.address.includes(rejectRcpt)) {
      const error = new Error('Mailbox unavailable');
      error.responseCode = 550;
      return callback(error);
    }
    callback();
  },
  onData(stream, session, callback) {
    simpleParser(stream, {}).then((mail) => {
      if (rejectSubject && (mail.subject || '').includes(rejectSubject)) {
        const error = new Error('Message rejected');
        error.responseCode = 554;
        return callback(error);
      }
      count += 1;
      if (quiet) {
        process.stdout.write(`count ${count}\n`);
      } else {
        const headers = {};
        for (const [key, value] of mail.headers) headers[key] = typeof value === 'object' ? (value.text || JSON.stringify(value)) : String(value);
        process.stdout.write('mail ' + JSON.stringify({
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
          rcpt: session.envelope.rcptTo.map((r) => r.address),
          user: session.user || '',
          secure: session.secure,
          subject: mail.subject || '',
          text: mail.text || '',
          headers,
        }) + '\n');
      }
      callback();
    }, (error) => callback(error));
  },
});
server.on('error', (error) => process.stderr.write(`server error: ${error.message}\n`));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.server.address().port}\n`);
});
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
