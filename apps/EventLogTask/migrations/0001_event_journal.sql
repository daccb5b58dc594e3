-- The user-log service's tables: the event journal and the notification
-- settings.  Each id is the row id, assigned on insert.
CREATE TABLE userLogs (
    id INTEGER PRIMARY KEY,
    timestamp INTEGER,
    userLogsID INTEGER,
    parameters TEXT,
    model TEXT,
    repeated INTEGER,
    lastRepeated INTEGER
);
CREATE TABLE config (
    id INTEGER PRIMARY KEY,
    timezone TEXT
);
CREATE TABLE emailNotifications (
    id INTEGER PRIMARY KEY,
    emailAddress TEXT,
    level INTEGER
);
