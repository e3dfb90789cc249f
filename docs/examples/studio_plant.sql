-- A small plant described for drovana-site --seed: a rehearsal studio
-- whose server PC is 192.168.10.5, with
--   * the network node STUDIO (192.168.10.21): racks 7 and 8 on its first
--     rack port (port slot 1);
--   * rack 9 on the PC's own RS-485 line COM1 (the PC as node 11, its
--     port slot 2);
--   * the zones Studio (1) holding Stage (2, racks 7 and 8) and Foyer
--     (3, rack 9);
--   * six dimmers per rack, QXV preset 1 ("working light") in both zones,
--     the macro 1 that brings it up in the stage and, 2 s later, in the
--     foyer, and a dimmer group 1 of the foyer's first two dimmers.
-- Plain SQL that SQLite and PostgreSQL both take:
--   drovana-site /srv/studio --operator Op --seed studio_plant.sql
-- (see docs/plant.md).

-- ---- nodes and their ports --------------------------------------------------

INSERT INTO tblNodeType (NodeType, Name) VALUES
  (5, 'Rack network node'),
  (20, 'Control PC');

INSERT INTO tblNode (NodeID, NodeName, NodeType, IPAddress) VALUES
  (10, 'STUDIO', 5, '192.168.10.21'),
  (11, 'PC', 20, '192.168.10.5');
INSERT INTO tblNodeStatus (NodeID, ConnectStatus) VALUES (10, 0), (11, 0);

-- PortNumber 0 is port slot 1; on the PC, PortNumber 1 (slot 2) is COM1.
-- PortCategory 2: a rack port.
INSERT INTO tblNodePort (PortID, NodeID, PortNumber, PortCategory) VALUES
  (101, 10, 0, 2),
  (111, 11, 1, 2);
INSERT INTO tblNodePortRack (PortID, RackNumber) VALUES
  (101, 7), (101, 8),
  (111, 9);

-- ---- zones ------------------------------------------------------------------

INSERT INTO tblZoneTree (TreeID, ZoneID, ZoneParentID, ZoneType) VALUES
  (1, 1, 0, 'TreeGroup'),
  (2, 2, 1, 'Racks'),
  (3, 3, 1, 'Racks'),
  (4, 10007, 2, 'Rack'),
  (5, 10008, 2, 'Rack'),
  (6, 10009, 3, 'Rack');

-- ---- racks and dimmers ------------------------------------------------------

INSERT INTO tblMuxType (MuxType, MuxTypeDescription, MuxProtocol, MuxSpeed, MaxChannel) VALUES
  (0, 'None', 0, 0, 0),
  (1, 'DMX512', 1, 1, 512);
INSERT INTO tblModuleType (ModuleType, ModuleName) VALUES (1, '2.5kW dimmer');

-- A rack's own zone is 10000 + RackNumber; ZoneParentID is the zone of
-- tblZoneTree that holds it.
INSERT INTO tblRackConfig (ZoneID, ZoneParentID, RackType, RackCase, RackNumber, MuxTypeA, MuxTypeB,
    MuxFailPreset, MuxFailHoldTime, MuxFailMode, BrevantPowerupPreset, RackLanguage, KeypadLockEnable,
    FanSpeed, DigitalDims, AnalogOutputs, AnalogInputs, DigitalDimsFitted, NumberRows, NumberSlots) VALUES
  (10007, 2, 1, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0, 1, 6, 0, 0, 6, 1, 6),
  (10008, 2, 1, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 1, 6, 0, 0, 6, 1, 6),
  (10009, 3, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 6, 0, 0, 6, 1, 6);
INSERT INTO tblRackStatus (ZoneID, ZoneParentID, ConnectStatus, SoftwareVersion) VALUES
  (10007, 2, 0, NULL),
  (10008, 2, 0, NULL),
  (10009, 3, 0, NULL);

-- One row per dimmer: DimID = RackNumber x 1000 + DimNumber, ZoneID the
-- rack's own zone; CircuitID unique on the site (0 = none).
WITH RECURSIVE d(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM d WHERE n < 6),
               r(rack) AS (SELECT 7 UNION ALL SELECT rack + 1 FROM r WHERE rack < 9)
INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, ModuleType, StatusReportingEnable, Response, MinLevel,
    MaxVoltage, Curve, AnalogIn, AnalogInEnable, ManualLevelEnable, ManualLevel, BvtRoom, BvtCh,
    LoadPercentTol, MuxACh, MuxBCh, CircuitID, relaycycles, LearntWattage)
SELECT rack * 1000 + n, 10000 + rack, n, 1, -1, 0, 0, 230, 0, 0, 0, 0, 0, 0, 0,
       10, n, 0, rack * 100 + n, 0, 0
FROM r, d;

-- Rack levels 0-255 as the database's percent 0-100.
WITH RECURSIVE lv(Level) AS (SELECT 0 UNION ALL SELECT Level + 1 FROM lv WHERE Level < 255)
INSERT INTO tblLevel2Percent (Level, Percent) SELECT Level, (100 * Level + 127) / 255 FROM lv;

-- ---- presets, groups, macros ----------------------------------------------------

-- QXV preset 1 of the zones that hold racks: fade time 3 s, every dimmer
-- at 60 %; the zones' current preset starts at 0.
INSERT INTO tblQXVPreset (ZoneID, PresetNumber, PresetTime) VALUES (2, 1, 3), (3, 1, 3);
INSERT INTO tblQXVPresetLevel (DimID, PresetNumber, DimLevel)
  SELECT DimID, 1, 60 FROM tblDimConfig;
INSERT INTO tblQXVZone (ZoneID, PresetNumber) VALUES (2, 0), (3, 0);

INSERT INTO tblDimGroupDim (DimGroupID, DimID) VALUES (1, 9001), (1, 9002);

-- Macro 1: preset 1 in the stage, wait 2 s, preset 1 in the foyer.
INSERT INTO tblMacroStep (MacroID, Step, Action, ActionParam1, ActionParam2, ActionParam3, ActionParam4) VALUES
  (1, 1, 0, '2', '1', NULL, NULL),
  (1, 2, 4, '0:0:2', NULL, NULL, NULL),
  (1, 3, 0, '3', '1', NULL, NULL);

-- The texts of the server's own fault records.
INSERT INTO tblFaultType (FaultType, FaultName, DisplayFormat, FaultCategory) VALUES
  (1000, 'Rack down', 'Rack %d not responding', 1),
  (1001, 'Node down', 'Node %s not responding', 1);
