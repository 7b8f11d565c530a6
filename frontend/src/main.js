import '../styles/main.css';
import '../styles/files.css';
import { startPage } from './shell.js';
import './files.js';
import './upload.js';
import './watched.js';
import './settings.js';

startPage();
