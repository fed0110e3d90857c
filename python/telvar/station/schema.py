"""The results database's tables (SQLAlchemy Core, one schema for SQLite and PostgreSQL)
and the upgrade path between its versions.

Each version's tables are built by define_tables(metadata, version), so the first
version can still be made (the upgrade test does) and every later one is a list of
Alembic operations on top of it. The version in force is kept in schema_version.
"""

from __future__ import annotations

from typing import Callable, Dict, List

import sqlalchemy as sa
from alembic.migration import MigrationContext
from alembic.operations import Operations

#: The version this package writes.
SCHEMA_VERSION = 2

QUANTITY_COLUMNS = ("amplitude1", "amplitude2", "drain", "frequency", "rf_heatsink", "coil",
                    "supply_v", "supply_a", "supply_heatsink")


def define_tables(metadata: sa.MetaData, version: int = SCHEMA_VERSION) -> Dict[str, sa.Table]:
    """The tables as they are in `version`."""
    t: Dict[str, sa.Table] = {}
    t["schema_version"] = sa.Table(
        "schema_version", metadata,
        sa.Column("version", sa.Integer, primary_key=True, autoincrement=False))
    t["stations"] = sa.Table(
        "stations", metadata,
        sa.Column("name", sa.String(200), primary_key=True),
        sa.Column("host", sa.String(255)),
        sa.Column("first_seen", sa.DateTime, nullable=False),
        sa.Column("last_seen", sa.DateTime, nullable=False))
    t["sessions"] = sa.Table(
        "sessions", metadata,
        sa.Column("id", sa.String(36), primary_key=True),
        sa.Column("station", sa.String(200), sa.ForeignKey("stations.name"), nullable=False),
        sa.Column("host", sa.String(255)),
        sa.Column("pid", sa.Integer),
        sa.Column("operator", sa.String(200)),
        sa.Column("plan_name", sa.String(200)),
        sa.Column("plan_revision", sa.String(100)),
        sa.Column("plan_sha256", sa.String(64)),
        sa.Column("out_dir", sa.Text),
        sa.Column("started", sa.DateTime, nullable=False),
        sa.Column("ended", sa.DateTime),
        sa.Column("verdict", sa.String(10)))
    run_columns: List[sa.Column] = [
        sa.Column("id", sa.String(36), primary_key=True),
        sa.Column("session_id", sa.String(36), sa.ForeignKey("sessions.id")),
        sa.Column("station", sa.String(200), sa.ForeignKey("stations.name"), nullable=False),
        sa.Column("operator", sa.String(200)),
        sa.Column("port", sa.String(255), nullable=False),
        sa.Column("com", sa.Integer),
        sa.Column("product_number", sa.BigInteger),
        sa.Column("product_id", sa.Text),
        sa.Column("firmware_version", sa.String(20)),
        sa.Column("firmware_date", sa.String(40)),
        sa.Column("plan_name", sa.String(200), nullable=False),
        sa.Column("plan_revision", sa.String(100), nullable=False),
        sa.Column("plan_sha256", sa.String(64), nullable=False),
        sa.Column("started", sa.DateTime, nullable=False),
        sa.Column("ended", sa.DateTime),
        sa.Column("state", sa.String(10), nullable=False),  # running, finished
        sa.Column("verdict", sa.String(10)),
        sa.Column("cause", sa.Text),
        sa.Column("ending", sa.String(20)),
        sa.Column("folder", sa.Text),
        sa.Column("record", sa.Text),  # the JSON record, once finished
    ]
    if version >= 2:
        # Live progress for dashboards of other stations: the step in hand and when
        # the run last wrote.
        run_columns += [sa.Column("progress_step", sa.Integer),
                        sa.Column("updated", sa.DateTime)]
    runs = t["runs"] = sa.Table("runs", metadata, *run_columns)
    sa.Index("runs_product", runs.c.product_number, runs.c.started)
    sa.Index("runs_verdict", runs.c.verdict, runs.c.started)
    sa.Index("runs_started", runs.c.started)
    sa.Index("runs_station", runs.c.station, runs.c.started)
    sa.Index("runs_plan", runs.c.plan_name, runs.c.plan_revision)
    sa.Index("runs_session", runs.c.session_id)
    if version >= 2:
        sa.Index("runs_state", runs.c.state)
    t["steps"] = sa.Table(
        "steps", metadata,
        sa.Column("run_id", sa.String(36), sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("number", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("target", sa.Float),
        sa.Column("amplitude", sa.Float),
        sa.Column("outcome", sa.String(10)),
        sa.Column("statistics", sa.Text))  # JSON: quantity -> mean, deviation, above, below
    t["checks"] = sa.Table(
        "checks", metadata,
        sa.Column("run_id", sa.String(36), sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("seq", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("kind", sa.String(20), nullable=False),
        sa.Column("step", sa.Integer),
        sa.Column("quantity", sa.String(40), nullable=False),
        sa.Column("statistic", sa.String(20), nullable=False),
        sa.Column("value", sa.Float),
        sa.Column("value_text", sa.Text),
        sa.Column("unit", sa.String(10)),
        sa.Column("low", sa.Float),
        sa.Column("high", sa.Float),
        sa.Column("marginal_low", sa.Float),
        sa.Column("marginal_high", sa.Float),
        sa.Column("outcome", sa.String(10), nullable=False),
        sa.Column("sentence", sa.Text, nullable=False),
        sa.Column("plan_key", sa.String(100)))
    t["samples"] = sa.Table(
        "samples", metadata,
        sa.Column("run_id", sa.String(36), sa.ForeignKey("runs.id"), primary_key=True),
        sa.Column("seq", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("time_ms", sa.BigInteger, nullable=False),
        sa.Column("step", sa.Integer, nullable=False),
        sa.Column("target", sa.Float),
        sa.Column("amplitude", sa.Float),
        sa.Column("counted", sa.Boolean, nullable=False),
        *[sa.Column(name, sa.Float) for name in QUANTITY_COLUMNS])
    return t


def _to_v1(connection: sa.engine.Connection) -> None:
    v1 = sa.MetaData()
    define_tables(v1, 1)
    v1.create_all(connection)


def _to_v2(connection: sa.engine.Connection) -> None:
    ops = Operations(MigrationContext.configure(connection))
    ops.add_column("runs", sa.Column("progress_step", sa.Integer))
    ops.add_column("runs", sa.Column("updated", sa.DateTime))
    ops.create_index("runs_state", "runs", ["state"])


#: UPGRADES[n] takes a database of version n to version n + 1.
UPGRADES: List[Callable[[sa.engine.Connection], None]] = [_to_v1, _to_v2]
assert len(UPGRADES) == SCHEMA_VERSION


def database_version(connection: sa.engine.Connection) -> int:
    """0 for an empty database."""
    if not sa.inspect(connection).has_table("schema_version"):
        return 0
    found = connection.execute(sa.text("SELECT max(version) FROM schema_version")).scalar()
    return int(found or 0)


def upgrade(connection: sa.engine.Connection, target: int = SCHEMA_VERSION) -> int:
    """Brings the database to `target`, each step in the caller's transaction; returns
    the version it had. A database newer than this package is refused."""
    if connection.dialect.name == "postgresql":
        # Two stations starting at once upgrade one after the other.
        connection.execute(sa.text("SELECT pg_advisory_xact_lock(74657276)"))
    found = database_version(connection)
    if found > SCHEMA_VERSION:
        raise RuntimeError("the results database has schema version %d; this telvar "
                           "package knows versions up to %d: update the package"
                           % (found, SCHEMA_VERSION))
    table = sa.table("schema_version", sa.column("version", sa.Integer))
    for version in range(found, target):
        UPGRADES[version](connection)
        connection.execute(sa.delete(table))
        connection.execute(sa.insert(table).values(version=version + 1))
    return found
