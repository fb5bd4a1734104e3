<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- English: the source texts stand as they are. -->
<TS version="2.1" language="en" sourcelanguage="en">
</TS>
