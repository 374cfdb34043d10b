// A peer that accepts connections on 127.0.0.1:3900 and never sends a byte: the probe's
// worst case short of a refusal. It ends on SIGTERM.
import net from 'node:net';

const sockets = new Set();
const server = net.createServer((socket) => {
  sockets.add(socket);
  socket.on('error', () => {});
  socket.on('close', () => sockets.delete(socket));
});
server.listen(3900, '127.0.0.1', () => console.log('silent server listening'));
process.on('SIGTERM', () => process.exit(0));
