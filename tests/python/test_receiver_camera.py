"""What the receiver asks the service about its camera for the HDF5 files:
norvale_camera_info read from the metrics route, with the label's escapes
undone, and nothing where the service does not answer or names no camera."""
import http.server
import socket
import threading

import pytest

from norvale.receiver import opened_camera


@pytest.fixture
def metrics_server():
    """serve(text, status=200) -> port of a local HTTP server that answers
    every GET with text; stopped at the end."""
    servers = []

    def serve(text, status=200):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    yield serve
    for s in servers:
        s.shutdown()
        s.server_close()


INFO = "# HELP norvale_camera_info The camera.\n# TYPE norvale_camera_info gauge\n"


@pytest.mark.parametrize("text, status, camera", [
    (INFO + 'norvale_camera_info{index="1",model="Dhyana 95 V2"} 1\n', 200,
     {"index": 1, "model": "Dhyana 95 V2"}),
    (INFO + 'norvale_camera_info{index="0",model="a \\"b\\" c\\\\d\\ne"} 1\n', 200,
     {"index": 0, "model": 'a "b" c\\d\ne'}),
    (INFO, 200, None),                                 # the camera not open yet
    ("not metrics {", 200, None),
    ("404 page not found\n", 404, None),
])
def test_camera_from_the_metrics(metrics_server, text, status, camera):
    assert opened_camera("127.0.0.1", metrics_server(text, status)) == camera


def test_no_service_no_camera():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    assert opened_camera("127.0.0.1", port) is None
