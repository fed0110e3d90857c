"""The station dashboard: a web application over the results database.

    telvar-station serve [--db URL] [--listen HOST:PORT] [--device DEVICE]... [--plans DIR]

The rack page shows the running sessions live (server-sent events): this server's own
racks, and with PostgreSQL every station's, followed through LISTEN/NOTIFY. History,
run, product and plan pages read the database. Starting and stopping runs is for this
station's own devices, and needs a token when the server listens beyond loopback.

    server.py    the command: options, the listening socket, uvicorn
    app.py       routes, pages and the JSON and event-stream endpoints
    feed.py      what changed in the database, fetched and told to the pages
    live.py      the rack as the pages see it, and the event-stream clients
    control.py   plans, devices, racks started here, the token
    queries.py   the database reads of every page
    inputs.py    query parameters and request bodies, checked
    security.py  headers, host names and the token on every request
"""
