#!/usr/bin/env python3
"""The simulator's page server and device port against hostile local clients,
on loopback, each case bounded in count and time.

  hostile_clients.py flood DEVICESIM MONITOR
      1,100 keep-alive connections to the page, one GET /style.css a second
      each, under a descriptor limit of 1,024 for the simulator: the device
      keeps being read through the library (korrin-monitor --once), GET /
      from another client is answered within a second, and the simulator's
      CPU stays low (no busy loop).
  hostile_clients.py descriptors DEVICESIM MONITOR
      200 clients that keep connecting to the page, under a descriptor limit
      of 72 (below the connection cap and what the tool needs beside it):
      GET / is answered, hosts start up and read the simulator's device
      port, and the monitor keeps reading the device through the library.
  hostile_clients.py requests DEVICESIM MONITOR
      Requests that once ended the process or grew its memory without bound
      (a chunked trailer over 65,535 bytes, chunk sizes, extensions and
      trailers that never end, headers and bodies over their limits), against
      the simulator's page and control API and the monitor's page: each
      answered, the tool still serving; sixteen abandoned waits give their
      places back; a host reads the device beside idle connections to its
      port; then 64 at once, the simulator's peak resident memory
      under a bound.
  hostile_clients.py memory DEVICESIM
      100 WebSocket clients that never read, sending 300 refused 16 KiB
      messages each: the simulator's peak resident memory stays under a bound;
      then one whose answers pile up is closed.

Each case starts its own simulator on a loopback address of its own and ends
it with Ctrl+C (SIGINT), as a user would.
"""
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

failures = 0


def check(ok, what, detail=''):
    global failures
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}", flush=True)
    if not ok:
        failures += 1
    return ok


def own_loopback():
    return f'127.{random.randint(1, 250)}.{random.randint(0, 250)}.{random.randint(1, 250)}'


class Tool:
    """A tool that serves pages, under a descriptor limit of its own: its
    addresses are read from what it prints (`page at`, `control API at`)."""

    name = 'the tool'

    def __init__(self, command, descriptors=None, wanted=('page',)):
        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=limit, text=True)
        self.output = []
        self.served = {}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and any(w not in self.served for w in wanted):
            line = self.process.stdout.readline()
            if not line:
                break
            self.output.append(line)
            m = re.search(r'(page|control API) at http://([0-9.]+):(\d+)/', line)
            if m:
                self.served[m.group(1).split()[0]] = (m.group(2), int(m.group(3)))
        if any(w not in self.served for w in wanted):
            raise RuntimeError(f'{self.name} printed no address for {wanted}: ' + ''.join(self.output))
        self.page = self.served.get('page')
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stdout:
            self.output.append(line)

    def cpu_seconds(self):
        with open(f'/proc/{self.process.pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

    def status(self, key):
        with open(f'/proc/{self.process.pid}/status') as f:
            for line in f:
                if line.startswith(key + ':'):
                    return int(line.split()[1])  # kB
        return 0

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = 'still running after 15 s'
        check(code == 0, f'{self.name} ends cleanly on Ctrl+C', f'exit {code}; {"".join(self.output)[-400:]}')


class Simulator(Tool):
    """korrin-devicesim with its page (and its control API when asked)."""

    name = 'the simulator'

    def __init__(self, binary, address, descriptors=None, control=False):
        command = [binary, '--listen', f'{address}:8000', '--ui', f'{address}:0', '-q']
        if control:
            command += ['--control', f'{address}:0']
        super().__init__(command, descriptors, ('page', 'control') if control else ('page',))


class Monitor(Tool):
    """korrin-monitor reading the device at `address`, with its page."""

    name = 'the monitor'

    def __init__(self, binary, address, descriptors=None):
        super().__init__([binary, '--address', address, '--ui', f'{address}:0', '--duration', '120'], descriptors)


def raise_own_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = needed if hard == resource.RLIM_INFINITY else min(hard, max(soft, needed))
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want >= needed


def get_root(page, timeout):
    """Seconds until a whole answer to GET / came, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(page, timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f'GET / HTTP/1.1\r\nHost: {page[0]}:{page[1]}\r\nConnection: close\r\n\r\n'.encode())
            data = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b'HTTP/1.1 200') and b'</html>' in data:
                return time.monotonic() - start
    except OSError:
        pass
    return None


class Flood:
    """Keep-alive clients, each asking for /style.css once a second (and
    connecting again first when it was closed), on one thread."""

    def __init__(self, page, count):
        self.page, self.count = page, count
        self.stopping = False
        self.answers = 0
        self.reconnects = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _connect(self, sel, k):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(self.page)
        except OSError:
            s.close()
            return None
        sel.register(s, selectors.EVENT_READ, k)
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        due = {}
        request = f'GET /style.css HTTP/1.1\r\nHost: {self.page[0]}:{self.page[1]}\r\n\r\n'.encode()
        start = time.monotonic()
        for k in range(self.count):
            due[k] = (self._connect(sel, k), start + random.random())
        while not self.stopping:
            now = time.monotonic()
            for k, (s, at) in list(due.items()):
                if at <= now:
                    if s is None:
                        s = self._connect(sel, k)
                        self.reconnects += 1
                    try:
                        if s:
                            s.send(request)
                    except OSError:
                        pass  # not connected yet, or closed: the read sees it
                    due[k] = (s, at + 1.0)
            for key, _ in sel.select(timeout=0.05):
                s, k = key.fileobj, key.data
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b''
                if data:
                    self.answers += data.count(b'HTTP/1.1 200')
                    continue
                sel.unregister(s)
                s.close()
                due[k] = (None, due[k][1])
        for s, _ in due.values():
            if s:
                s.close()
        sel.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


def read_through_library(monitor, address):
    try:
        out = subprocess.run([monitor, '--address', address, '--once', '--json'], capture_output=True, text=True,
                             timeout=30)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)


def flood(devicesim, monitor):
    connections = 1100
    if not raise_own_limit(connections + 100):
        check(False, f'this test needs {connections + 100} descriptors for its own clients',
              f'the hard limit is {resource.getrlimit(resource.RLIMIT_NOFILE)[1]}')
        return
    address = own_loopback()
    sim = Simulator(devicesim, address, descriptors=1024)
    try:
        check(get_root(sim.page, 5) is not None, 'the page is served before the flood')
        clients = Flood(sim.page, connections)
        time.sleep(3)  # every client connected and asking
        cpu0, wall0 = sim.cpu_seconds(), time.monotonic()
        waits, reads = [], []
        for _ in range(6):
            waits.append(get_root(sim.page, 5))
            reads.append(read_through_library(monitor, address))
            time.sleep(0.5)
        cpu = (sim.cpu_seconds() - cpu0) / (time.monotonic() - wall0)
        answers, reconnects = clients.answers, clients.reconnects
        clients.stop()
        shown = ', '.join('none' if w is None else f'{w:.3f} s' for w in waits)
        check(all(w is not None and w < 1.0 for w in waits), 'GET / is answered within a second during the flood', shown)
        check(all(r is not None for r in reads), 'the device is read through the library during the flood',
              f'{sum(r is not None for r in reads)} of {len(reads)} reads')
        moving = [r['headset']['pose']['matrix'] for r in reads if r]
        check(len(moving) >= 2 and moving[0] != moving[-1], 'the reads follow the scenario')
        # A busy loop takes a whole core or more; serving the flood's
        # requests takes a fraction of one.
        check(cpu < 0.6, "the simulator's CPU stays low (no busy loop)", f'{cpu * 100:.0f} % of one core')
        print(f'     (the flood got {answers} answers; {reconnects} of its connections were closed)')
        check(get_root(sim.page, 5) is not None, 'the page is served after the flood')
    finally:
        sim.stop()


def read_frame(s):
    """One unmasked frame from the server: (opcode, payload), or None once
    the connection has ended."""
    def exactly(n):
        data = b''
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    head = exactly(2)
    if head is None:
        return None
    n = head[1] & 0x7f
    if n == 126:
        n = int.from_bytes(exactly(2), 'big')
    elif n == 127:
        n = int.from_bytes(exactly(8), 'big')
    payload = exactly(n) if n else b''
    return (head[0] & 0x0f, payload) if payload is not None else None


def latest_state(page, seconds=1.0):
    """The newest state the page's WebSocket gets within `seconds`, or None."""
    try:
        s, status = websocket_open(page)
    except OSError:
        return None
    latest = None
    try:
        if not status.startswith('HTTP/1.1 101'):
            return None
        s.settimeout(seconds)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            frame = read_frame(s)
            if frame is None:
                break
            if frame[0] == 1:
                message = json.loads(frame[1])
                if message.get('type') == 'state':
                    latest = message
    except (OSError, ValueError):
        pass
    finally:
        s.close()
    return latest


def descriptors(devicesim, monitor):
    """Under a descriptor limit of 72 (below the page server's cap of 64
    plus what the process needs), 200 clients that keep connecting to the
    page: the page still answers, the simulator's device port still serves
    hosts, and the monitor still reads the device through the library."""
    clients = 200
    raise_own_limit(clients + 100)
    address = own_loopback()
    sim = Simulator(devicesim, address, descriptors=72)
    mon = None
    try:
        flood_sim = Flood(sim.page, clients)
        time.sleep(2)
        waits, reads = [], []
        for _ in range(4):
            waits.append(get_root(sim.page, 5))
            reads.append(read_through_library(monitor, address))
        flood_sim.stop()
        check(all(w is not None for w in waits), "the simulator's page answers GET / under the flood",
              ', '.join('none' if w is None else f'{w:.3f} s' for w in waits))
        check(all(r is not None for r in reads), 'hosts start up and read the device under the flood',
              f'{sum(r is not None for r in reads)} of {len(reads)} start-ups')

        mon = Monitor(monitor, address, descriptors=72)
        flood_mon = Flood(mon.page, clients)
        time.sleep(2)
        waits, states = [], []
        for _ in range(4):
            waits.append(get_root(mon.page, 5))
            states.append(latest_state(mon.page))
        flood_mon.stop()
        check(all(w is not None for w in waits), "the monitor's page answers GET / under the flood",
              ', '.join('none' if w is None else f'{w:.3f} s' for w in waits))
        # The scenario moves: a state unchanged for a second would be a
        # library that can no longer reach the device.
        unchanged = [st.get('stateUnchangedMs') if st else None for st in states]
        check(all(u is not None and u < 1000 for u in unchanged),
              'the monitor keeps reading the device under the flood', f'state unchanged for {unchanged} ms')
    finally:
        if mon:
            mon.stop()
        sim.stop()


def websocket_open(page, timeout=10):
    s = socket.create_connection(page, timeout=timeout)
    s.sendall((f'GET /ws HTTP/1.1\r\nHost: {page[0]}:{page[1]}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
               'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n').encode())
    head = b''
    while b'\r\n\r\n' not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.split(b'\r\n', 1)[0].decode(errors='replace')


def text_frame(payload):
    """A client's text frame, masked with a zero key (the payload as it is)."""
    n = len(payload)
    if n < 126:
        header = bytes([0x81, 0x80 | n])
    elif n < 65536:
        header = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, 'big')
    else:
        header = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, 'big')
    return header + b'\0\0\0\0' + payload


def memory(devicesim):
    clients, messages = 100, 300
    bound_mib = 64
    raise_own_limit(clients + 100)
    address = own_loopback()
    sim = Simulator(devicesim, address)
    try:
        start_kib = sim.status('VmRSS')
        # An unknown type as long as a message may be: the refusal quotes it.
        body = json.dumps({'type': 'x' * (16 * 1024 - 20)}).encode()
        frame = text_frame(body)
        sockets, refused = [], 0
        for _ in range(clients):
            s, status = websocket_open(sim.page)
            if status.startswith('HTTP/1.1 101'):
                sockets.append(s)
            else:
                refused += 1
                s.close()
        check(len(sockets) > 0, 'some WebSockets open', f'{len(sockets)} open, {refused} refused')
        closed = 0
        deadline = time.monotonic() + 120
        for _ in range(messages):
            for s in list(sockets):
                try:
                    s.sendall(frame)
                except OSError:
                    closed += 1  # dropped by the server: that bounds it too
                    sockets.remove(s)
            if time.monotonic() > deadline:
                break
        time.sleep(1)  # the server takes in what is on its way
        peak_kib = sim.status('VmHWM')
        for s in sockets:
            s.close()
        print(f'     ({clients - refused} WebSockets took {messages} messages each, {closed} were closed by the server; '
              f'resident {start_kib / 1024:.1f} MiB at the start)')
        check(peak_kib < bound_mib * 1024, f"the simulator's peak resident memory stays under {bound_mib} MiB",
              f'{peak_kib / 1024:.1f} MiB')
        check(get_root(sim.page, 5) is not None, 'the page is served after them')

        # Small messages whose answers pile up past the bound on what may
        # wait for one page (once the socket's own buffers are full): the
        # page is closed, not grown.
        s, status = websocket_open(sim.page)
        batch = text_frame(b'{"type":"x"}') * 1000
        dropped = False
        try:
            for _ in range(2000):
                s.sendall(batch)
        except OSError:
            dropped = True
        s.close()
        check(dropped, 'a page that never reads its answers is closed once they pile up')
        check(sim.status('VmHWM') < bound_mib * 1024, f'the peak stays under {bound_mib} MiB',
              f"{sim.status('VmHWM') / 1024:.1f} MiB")
    finally:
        sim.stop()


def answer_to(server, request, timeout=10):
    """What the server answers to `request` (sent whole, or until the server
    stops taking it), up to its close: (status line, seconds taken)."""
    start = time.monotonic()
    data = b''
    try:
        with socket.create_connection(server, timeout=timeout) as s:
            s.settimeout(timeout)
            try:
                s.sendall(request)
            except OSError:
                pass  # refused part way: its answer is waiting
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    return data.split(b'\r\n', 1)[0].decode(errors='replace'), time.monotonic() - start


def api_state(server):
    status, _ = answer_to(server, f'GET /api/state HTTP/1.1\r\nHost: {server[0]}:{server[1]}\r\n'
                                  'Connection: close\r\n\r\n'.encode())
    return status


# Requests that once ended the process, or grew its memory without bound: a
# trailer field over 65,535 bytes made the parser throw; the parser counts
# neither chunk sizes, chunk extensions nor trailers against the header
# limit, so what they held was buffered whole. Each `size` bytes long.
def attacks(host, size):
    chunked = b'GET / HTTP/1.1\r\nHost: ' + host + b'\r\nTransfer-Encoding: chunked\r\n\r\n'
    return [
        ('a trailer field over 65,535 bytes', chunked + b'0\r\nX: ' + b'a' * 70000 + b'\r\n\r\n', 'HTTP/1.1 411'),
        ('a trailer that never ends', chunked + b'0\r\nX: ' + b'a' * size, 'HTTP/1.1 411'),
        ('a chunk extension that never ends', chunked + b'1;' + b'e' * size, 'HTTP/1.1 411'),
        ('a chunk size of zeros that never ends', chunked + b'0' * size, 'HTTP/1.1 411'),
        ('a header that never ends', b'GET / HTTP/1.1\r\nHost: ' + host + b'\r\nX: ' + b'h' * size, 'HTTP/1.1 431'),
        ('a body over its limit', b'POST /api/control HTTP/1.1\r\nHost: ' + host +
         f'\r\nContent-Length: {size}\r\n\r\n'.encode() + b'b' * size, 'HTTP/1.1 413'),
    ]


def abandoned_waits(server):
    """Sixteen clients ask for a 60 s wait and hang up: the next wait is taken
    (not answered 503 for a minute)."""
    body = b'{"served":999999999,"timeoutMs":60000}'
    wait = (f'POST /api/wait HTTP/1.1\r\nHost: {server[0]}:{server[1]}\r\nContent-Type: application/json\r\n'
            f'Content-Length: {len(body)}\r\n\r\n').encode() + body

    def ask():
        s = socket.create_connection(server, timeout=5)
        s.sendall(wait)
        return s
    waits = [ask() for _ in range(16)]
    time.sleep(0.2)
    for s in waits:
        s.close()
    start = time.monotonic()
    taken = None
    while taken is None and time.monotonic() - start < 5:
        s = ask()
        s.settimeout(0.3)
        try:
            answered = s.recv(64)
        except socket.timeout:
            taken = time.monotonic() - start
            answered = b''
        s.close()
        if taken is None:
            time.sleep(0.05)
    check(taken is not None, 'a wait is taken once sixteen abandoned ones are gone',
          f'after {taken:.2f} s' if taken is not None else f'still "{answered[:40]}" after 5 s')


def idle_device_connections(monitor, address):
    """Connections to the device port that send nothing: a host's start-up
    and read (korrin-monitor --once) succeed while they stay open, fewer or
    more of them than the port keeps waiting."""
    for count in (1, 3, 20):
        idle = [socket.create_connection((address, 8000), timeout=5) for _ in range(count)]
        reads = [read_through_library(monitor, address) for _ in range(4)]
        check(all(r is not None for r in reads), f'korrin-monitor --once reads the device beside {count} idle connections',
              f'{sum(r is not None for r in reads)} of {len(reads)} reads')
        for s in idle:
            s.close()


def requests(devicesim, monitor):
    """Each attack once against every server a tool runs: answered, and the
    tool still serving; then 64 clients at once sending each attack's long
    form, under the memory bound."""
    bound_mib = 64
    raise_own_limit(400)
    address = own_loopback()
    sim = Simulator(devicesim, address, control=True)
    mon = Monitor(monitor, address)
    try:
        def page_served(server):
            return get_root(server, 5) is not None

        def api_served(server):
            return api_state(server).startswith('HTTP/1.1 200')
        servers = [('the simulator\'s page', sim, sim.served['page'], page_served),
                   ('the simulator\'s control API', sim, sim.served['control'], api_served),
                   ('the monitor\'s page', mon, mon.page, page_served)]
        for where, tool, server, served in servers:
            host = f'{server[0]}:{server[1]}'.encode()
            for what, request, status in attacks(host, 1 << 20):
                got, _ = answer_to(server, request)
                check(got.startswith(status) and tool.alive(), f'{where}: {what}', f'answered "{got}"')
            check(served(server), f'{where} still serves')
        check(read_through_library(monitor, address) is not None, 'the device is read through the library after them')
        abandoned_waits(sim.served['control'])
        idle_device_connections(monitor, address)

        # 64 at once, the connection cap, each sending 8 MiB: 512 MiB were
        # all buffered once.
        page = sim.page
        host = f'{page[0]}:{page[1]}'.encode()
        results = []
        lock = threading.Lock()
        for what, request, status in attacks(host, 8 << 20)[1:]:
            def attack():
                got, _ = answer_to(page, request, timeout=20)
                with lock:
                    results.append(got)
            threads = [threading.Thread(target=attack) for _ in range(64)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        refused = sum(r.startswith(('HTTP/1.1 411', 'HTTP/1.1 413', 'HTTP/1.1 431')) for r in results)
        print(f'     ({refused} of {len(results)} long requests were answered with a refusal; the rest were closed)')
        peak_kib = sim.status('VmHWM')
        check(peak_kib < bound_mib * 1024, f"the simulator's peak resident memory stays under {bound_mib} MiB",
              f'{peak_kib / 1024:.1f} MiB')
        check(get_root(page, 5) is not None, 'the page is served after them')
    finally:
        mon.stop()
        sim.stop()


def main():
    mode = sys.argv[1]
    if mode == 'flood':
        flood(sys.argv[2], sys.argv[3])
    elif mode == 'memory':
        memory(sys.argv[2])
    elif mode == 'descriptors':
        descriptors(sys.argv[2], sys.argv[3])
    elif mode == 'requests':
        requests(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(f'unknown case {mode}')
    print(f'{failures} check(s) failed' if failures else 'all checks passed')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
