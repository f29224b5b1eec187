# Resources compiled into vexlordb_engine (see core/CMakeLists.txt).
set(resources_engine "schema_sql=src/engine/schema.sql")
