// Run before the page build: on a Node.js older than the build tools need they fail with an
// obscure error, so say plainly what is wrong. Old syntax on purpose: it must run on old Nodes.
var fs = require('fs');
var path = require('path');

var wanted = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8')).engines.node;
var minimum = Number(/\d+/.exec(wanted)[0]);
var major = Number(process.versions.node.split('.')[0]);
if (major < minimum) {
  console.error('The page build needs Node.js ' + minimum + ' or newer ("' + wanted + '" in package.json), but "node" is ' +
    process.version + ' (' + process.execPath + ').');
  console.error('Install a newer one (on Debian 12: apt-get install nodejs npm) and put it first on PATH.');
  process.exit(1);
}
