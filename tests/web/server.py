"""A static server on 127.0.0.1 for the viewer page and its test files.

/            the web/ folder (index.html, viewer.js, dist/)
/files/NAME  a file of the files folder, whole
/slow/NAME   the same file sent in slices: the response stops at each fraction
             of `?stops=0.15,0.5` until the test calls release() (or, run by
             hand, for --pause seconds), so that the page can be looked at
             while it has only part of the file.

Also runs by itself for trying the page by hand:
    /usr/bin/python3 tests/web/server.py [--port 8000] [--files DIR]
"""
import argparse
import http.server
import os
import threading
import urllib.parse

WEB_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'web')

TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
    '.bmp': 'image/bmp',
    '.rvk': 'application/octet-stream',
}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, files_dir, port=0, web_root=WEB_ROOT, pause=None):
        self.pause = pause  # seconds a slow response waits at each stop by itself; None: until release()
        self.web_root = os.path.abspath(web_root)
        self.files_dir = os.path.abspath(files_dir)
        # One permit per slice a slow response may send past a stop.
        self._permits = threading.Semaphore(0)
        self._paused = threading.Condition()
        self.paused_at = []  # byte offsets where slow responses stopped, in order
        super().__init__(('127.0.0.1', port), Handler)

    @property
    def origin(self):
        return f'http://127.0.0.1:{self.server_address[1]}'

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.release(100)  # no response stays stuck at a stop
        self.shutdown()
        self.server_close()

    def wait_paused(self, count, timeout=30):
        """Waits until slow responses have stopped `count` times in all."""
        with self._paused:
            if not self._paused.wait_for(lambda: len(self.paused_at) >= count, timeout):
                raise TimeoutError(f'the slow response stopped {len(self.paused_at)} times, not {count}')
        return self.paused_at[count - 1]

    def release(self, slices=1):
        for _ in range(slices):
            self._permits.release()

    def _note_pause(self, offset):
        with self._paused:
            self.paused_at.append(offset)
            self._paused.notify_all()

    def wait_for_release(self, offset):
        self._note_pause(offset)
        if self.pause is not None:
            self._permits.acquire(timeout=self.pause)
            return True
        # Bounded: a test that forgets to release ends the response, not the run.
        return self._permits.acquire(timeout=120)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = urllib.parse.parse_qs(url.query)
        if path.startswith('/files/'):
            self.send_file(self.local(self.server.files_dir, path[len('/files/'):]))
        elif path.startswith('/slow/'):
            stops = [float(s) for s in query.get('stops', ['0.15,0.5'])[0].split(',') if s]
            self.send_file(self.local(self.server.files_dir, path[len('/slow/'):]), stops)
        else:
            if path.endswith('/'):
                path += 'index.html'
            self.send_file(self.local(self.server.web_root, path.lstrip('/')))

    @staticmethod
    def local(root, relative):
        full = os.path.realpath(os.path.join(root, relative))
        return full if full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full) else None

    def send_file(self, full, stops=()):
        if full is None:
            body = b'not found'
            self.send_response(404)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(full, 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Type', TYPES.get(os.path.splitext(full)[1], 'application/octet-stream'))
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        sent = 0
        try:
            for stop in stops:
                end = max(sent, min(len(data), int(len(data) * stop)))
                self.wfile.write(data[sent:end])
                self.wfile.flush()
                sent = end
                if not self.server.wait_for_release(sent):
                    return
            self.wfile.write(data[sent:])
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--port', type=int, default=8000)
    parser.add_argument('--files', default='.', help='the folder served under /files/ and /slow/')
    parser.add_argument('--pause', type=float, default=1.0, help='seconds /slow/ waits at each stop')
    args = parser.parse_args()
    server = Server(args.files, args.port, pause=args.pause)
    print(f'{server.origin}/  (files under {server.origin}/files/)', flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
