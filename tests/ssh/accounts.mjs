// The two local accounts that the SSH tests sign in to, made once per test
// run (the tests run as root):
//
//   node accounts.mjs setup FOLDER     make or refresh the accounts, fresh
//                                      random passwords, fresh keys, and write
//                                      the facts to FOLDER/accounts.json
//   node accounts.mjs cleanup FOLDER   lock both accounts' passwords
//
// FOLDER and everything in it is owner-only: it holds the passwords and the
// private keys. Both accounts accept three keys: a plain ed25519 key, an
// ed25519 key under a passphrase and an RSA key in the PEM format.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, chownSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [action, folder] = process.argv.slice(2);
if (!['setup', 'cleanup'].includes(action) || !folder) {
  console.error('usage: node accounts.mjs setup|cleanup FOLDER');
  process.exit(2);
}

// Named after the folder, so that test runs of two build trees on one
// machine never change each other's passwords.
const tag = createHash('sha256').update(resolve(folder)).digest('hex').slice(0, 8);
const USERS = [`zq-${tag}-1`, `zq-${tag}-2`];

// Root's own commands; anyone else goes through sudo without a prompt.
function asRoot(argv, input) {
  const [program, args] = process.getuid() === 0 ? [argv[0], argv.slice(1)] : ['sudo', ['-n', ...argv]];
  return execFileSync(program, args, { input, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'inherit'] })
    .toString();
}

function exists(user) {
  try {
    execFileSync('id', ['-u', user], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function newKey(name, type, extra, passphrase) {
  const path = join(folder, name);
  rmSync(path, { force: true });
  rmSync(`${path}.pub`, { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', type, ...extra, '-N', passphrase, '-C', `zelqa-test-${name}`, '-f', path]);
  const publicLine = readFileSync(`${path}.pub`, 'utf8').trim();
  return { private: path, public: publicLine, passphrase };
}

function setup() {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  chmodSync(folder, 0o700);
  const keys = {
    plain: newKey('plain', 'ed25519', [], ''),
    passphrase: newKey('passphrase', 'ed25519', [], randomBytes(12).toString('base64url')),
    rsa: newKey('rsa', 'rsa', ['-b', '2048', '-m', 'PEM'], ''),
  };
  const authorized = `${Object.values(keys).map((key) => key.public).join('\n')}\n`;
  const accounts = [];
  for (const user of USERS) {
    if (!exists(user)) asRoot(['useradd', '--create-home', '--user-group', '--shell', '/bin/bash', user]);
    const password = randomBytes(18).toString('base64url');
    asRoot(['chpasswd'], `${user}:${password}\n`);
    const home = asRoot(['getent', 'passwd', user]).trim().split(':')[5];
    const uid = Number(asRoot(['id', '-u', user]).trim());
    const gid = Number(asRoot(['id', '-g', user]).trim());
    const sshFolder = join(home, '.ssh');
    mkdirSync(sshFolder, { recursive: true, mode: 0o700 });
    writeFileSync(join(sshFolder, 'authorized_keys'), authorized, { mode: 0o600 });
    chownSync(sshFolder, uid, gid);
    chownSync(join(sshFolder, 'authorized_keys'), uid, gid);
    chmodSync(sshFolder, 0o700);
    chmodSync(join(sshFolder, 'authorized_keys'), 0o600);
    accounts.push({ home, password, user });
  }
  const facts = join(folder, 'accounts.json');
  writeFileSync(facts, `${JSON.stringify({ accounts, keys }, null, 2)}\n`, { mode: 0o600 });
  chmodSync(facts, 0o600);
}

function cleanup() {
  for (const user of USERS) {
    if (exists(user)) asRoot(['usermod', '--lock', user]);
  }
}

if (action === 'setup') setup();
else cleanup();
