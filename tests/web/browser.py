"""Headless Chromium driven through the DevTools protocol (Debian's chromium and
python3-websocket): start it, open a page, run JavaScript in it, wait for a
condition, set a file input, take screenshots."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import websocket

CHROMIUM = os.environ.get('RVK_CHROMIUM', '/usr/bin/chromium')

FLAGS = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    # Screenshots hold the canvas's values, not ones converted to a display profile.
    '--force-color-profile=srgb', '--hide-scrollbars', '--mute-audio',
    '--remote-debugging-port=0',
]


class JavaScriptError(Exception):
    pass


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix='rvk-chromium-')
        self.log = open(os.path.join(self.profile, 'chromium.log'), 'wb')
        self.process = subprocess.Popen([CHROMIUM, *FLAGS, f'--user-data-dir={self.profile}', 'about:blank'],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        # Chromium writes the port it chose, and the browser's endpoint, to this file.
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        deadline = time.monotonic() + 30
        while True:
            if os.path.exists(port_file):
                lines = open(port_file).read().split('\n')
                if len(lines) >= 2 and lines[1]:
                    break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError('chromium did not start: ' + self.output())
            time.sleep(0.05)
        self.port = int(lines[0])
        self.connection = Connection(f'ws://127.0.0.1:{self.port}{lines[1]}')

    def output(self):
        self.log.flush()
        with open(self.log.name, 'rb') as f:
            return f.read().decode(errors='replace')[-4000:]

    def new_page(self, width=1200, height=900):
        target = self.connection.call('Target.createTarget', url='about:blank')['targetId']
        return Page(self, target, f'ws://127.0.0.1:{self.port}/devtools/page/{target}', width, height)

    def close(self):
        if getattr(self, 'connection', None):
            self.connection.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Connection:
    def __init__(self, url):
        # Chromium refuses DevTools connections that name an origin.
        self.socket = websocket.create_connection(url, timeout=120, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({'id': self.next_id, 'method': method, 'params': params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get('id') == self.next_id:
                if 'error' in message:
                    raise RuntimeError(f'{method}: {message["error"]}')
                return message.get('result', {})
            if 'method' in message:
                self.events.append(message)

    def close(self):
        self.socket.close()


class Page:
    def __init__(self, browser, target, url, width, height):
        self.browser = browser
        self.target = target
        self.connection = Connection(url)
        self.console = []  # messages and uncaught errors, for failure reports
        self.call('Runtime.enable')
        self.call('Page.enable')
        self.call('Emulation.setDeviceMetricsOverride', width=width, height=height, deviceScaleFactor=1,
                  mobile=False)

    def call(self, method, **params):
        result = self.connection.call(method, **params)
        self._collect_console()
        return result

    def _collect_console(self):
        for event in self.connection.events:
            if event['method'] == 'Runtime.consoleAPICalled':
                self.console.append(' '.join(str(a.get('value', a.get('description', '')))
                                             for a in event['params']['args']))
            elif event['method'] == 'Runtime.exceptionThrown':
                details = event['params']['exceptionDetails']
                self.console.append(details.get('exception', {}).get('description', details.get('text', '')))
        self.connection.events.clear()

    def goto(self, url):
        self.call('Page.navigate', url=url)
        self.wait_for("document.readyState === 'complete'")

    def evaluate(self, expression):
        """The value of a JavaScript expression, awaited if it is a promise."""
        result = self.call('Runtime.evaluate', expression=expression, awaitPromise=True, returnByValue=True)
        if 'exceptionDetails' in result:
            details = result['exceptionDetails']
            raise JavaScriptError(details.get('exception', {}).get('description', details.get('text')))
        return result['result'].get('value')

    def wait_for(self, expression, timeout=60):
        """Polls until the expression is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f'waited {timeout} s for {expression}; page said: {self.console[-5:]}')
            time.sleep(0.05)

    def set_files(self, selector, paths):
        """Chooses files in an <input type=file>, as a user would in the dialog."""
        document = self.call('DOM.getDocument')['root']['nodeId']
        node = self.call('DOM.querySelector', nodeId=document, selector=selector)['nodeId']
        self.call('DOM.setFileInputFiles', nodeId=node, files=[os.path.abspath(p) for p in paths])

    def screenshot(self, selector=None):
        """PNG bytes of the viewport, or of one element's box."""
        params = {'format': 'png'}
        if selector is not None:
            box = self.evaluate(f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
                                f".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }})()")
            params['clip'] = {'x': box[0], 'y': box[1], 'width': box[2], 'height': box[3], 'scale': 1}
        return base64.b64decode(self.call('Page.captureScreenshot', **params)['data'])

    def close(self):
        self.connection.close()
        self.browser.connection.call('Target.closeTarget', targetId=self.target)
